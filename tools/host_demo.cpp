// A small host for the engine backend plug-in: loads it with dlopen, opens a bundle
// directory or .imx container, streams speech at 25 frames per second through the
// renderer-interface table and writes the frames as PNG files (and an MP4 with ffmpeg).
//
//   host_demo <plug-in .so> <bundle> <out dir> [--wav file.wav | --say "text"] [--tail frames]
//
// Without --wav or --say a speech-like signal (voiced syllables with pauses) is generated.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

#include "backend_quorvel2_light.h"

namespace {

// One hop is 640 / 16000 = 40 ms, exactly one video frame at 25 fps. This lets main push one hop
// and pull at most one frame per iteration while sound and picture stay in step.
constexpr int kRate = 16000, kHop = 640;

// The top byte is cast first because shifting a value of 128 or more by 24 would reach the sign
// bit of int. Bytes 80 3E 00 00 give 16000.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// 16-bit PCM WAV, any rate and channel count, to mono 16 kHz by linear interpolation.
bool readWav(const std::string& path, std::vector<int16_t>& out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return false;
  uint32_t rate = 0, channels = 0, bits = 0;
  // Walks the RIFF chunks after the 12-byte header; the condition guarantees that a chunk's id and
  // length can be read.
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t len = le32(&b[at + 4]);
    const size_t body = at + 8;
    // Subtracting avoids the overflow that body + len could have. A chunk claiming more bytes than
    // remain ends the walk, and the file is rejected.
    if (len > b.size() - body) break;
    // The length check keeps the reads up to body + 15 inside the chunk. This chunk must precede
    // the data chunk, which is skipped while bits is still 0.
    if (!std::memcmp(&b[at], "fmt ", 4) && len >= 16) {
      channels = b[body + 2] | b[body + 3] << 8;
      rate = le32(&b[body + 4]);
      bits = b[body + 14] | b[body + 15] << 8;
    } else if (!std::memcmp(&b[at], "data", 4) && bits == 16 && channels > 0 && rate > 0) {
      // Rounds down, dropping an incomplete last frame: 10 bytes of stereo give 2 frames.
      const size_t frames = len / (2 * channels);
      std::vector<float> mono(frames);
      for (size_t i = 0; i < frames; ++i) {
        float s = 0;
        for (uint32_t c = 0; c < channels; ++c) {
          const uint8_t* p = &b[body + 2 * (i * channels + c)];
          // The cast to int16_t restores the sign, so bytes FF FF become -1 and not 65535.
          s += static_cast<int16_t>(p[0] | p[1] << 8);
        }
        mono[i] = s / static_cast<float>(channels);
      }
      const size_t n = static_cast<size_t>(static_cast<double>(frames) * kRate / rate);
      out.resize(n);
      for (size_t i = 0; i < n; ++i) {
        // Position of output sample i in the source. At 44100 Hz, sample 1 falls at 2.75625,
        // mixing about 24% of source sample 2 with 76% of sample 3.
        const double x = static_cast<double>(i) * rate / kRate;
        // Clamping repeats the last source sample when upsampling runs past the end. With zero
        // frames n is 0 as well, so frames - 1 is never evaluated.
        const size_t i0 = std::min(static_cast<size_t>(x), frames - 1), i1 = std::min(i0 + 1, frames - 1);
        const double t = x - static_cast<double>(i0);
        out[i] = static_cast<int16_t>(std::lround(mono[i0] * (1 - t) + mono[i1] * t));
      }
      return true;
    }
    // RIFF chunks are padded to an even length, so a 5-byte body occupies 6.
    at = body + len + (len & 1);
  }
  return false;
}

void writeWav(const std::string& path, const std::vector<int16_t>& pcm) {
  std::ofstream f(path, std::ios::binary);
  // Emits the n low bytes of v, lowest first, as WAV headers require.
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f.put(static_cast<char>(v >> (8 * i)));
  };
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  f << "RIFF";
  // The RIFF size leaves out the first 8 bytes of the 44-byte header, hence 36 plus the samples.
  put(36 + bytes, 4);
  f << "WAVEfmt ";
  put(16, 4), put(1, 2), put(1, 2), put(kRate, 4), put(kRate * 2, 4), put(2, 2), put(16, 2);
  f << "data";
  put(bytes, 4);
  f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(bytes));
}

// Voiced syllables of about 200 ms with a wandering pitch and pauses between phrases.
std::vector<int16_t> speechLike(double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kRate));
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double phrase = std::fmod(t, 2.5);
    const double syll = 0.5 - 0.5 * std::cos(2 * M_PI * t * 5.0);
    const double env = phrase < 2.0 ? syll : 0.0;
    const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
    // The phase is accumulated instead of computed from f0 * t, so the changing pitch (90 to 150
    // Hz) bends the wave without jumps.
    phase += 2 * M_PI * f0 / kRate;
    double v = 0;
    for (int k = 1; k <= 8; ++k) v += std::sin(k * phase) / k;
    // The eight harmonics sum to at most about 2.72, so the peak stays below 24500 and fits
    // int16_t.
    out[i] = static_cast<int16_t>(std::lround(9000 * env * v));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <plug-in .so> <bundle dir or .imx> <out dir> [--wav f | --say text] [--tail n]\n",
                 argv[0]);
    return 2;
  }
  const std::string so_path = argv[1], bundle = argv[2], out = argv[3];
  std::string wav, say;
  int tail = 25;
  // Options are read in pairs: an unknown one is skipped with its value, and a last option without
  // a value is ignored.
  for (int i = 4; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--wav")) wav = argv[i + 1];
    else if (!std::strcmp(argv[i], "--say")) say = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tail")) tail = std::atoi(argv[i + 1]);
  }
  mkdir(out.c_str(), 0755);

  std::vector<int16_t> pcm;
  if (!say.empty()) {
    wav = out + "/spoken.wav";
    const std::string cmd = "espeak-ng -w '" + wav + "' \"" + say + "\"";
    if (std::system(cmd.c_str()) != 0) wav.clear();
  }
  if (!wav.empty() && !readWav(wav, pcm)) {
    std::fprintf(stderr, "[host_demo] cannot read %s as 16-bit PCM WAV\n", wav.c_str());
    return 1;
  }
  // Also reached when speech synthesis failed and cleared wav, or when a valid WAV held no
  // samples.
  if (pcm.empty()) pcm = speechLike(4.0);
  // Saves the converted 16 kHz mono signal, so the video's sound track is the same audio the
  // plug-in receives.
  writeWav(out + "/audio.wav", pcm);

  // RTLD_NOW makes unresolved symbols fail here and not in the middle of rendering.
  void* so = dlopen(so_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    std::fprintf(stderr, "[host_demo] dlopen: %s\n", dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<const vantorix_renderer* (*)(int)>(dlsym(so, "vantorix_renderer_entry"));
  const vantorix_renderer* r = entry ? entry(1) : nullptr;
  if (!r) {
    std::fprintf(stderr, "[host_demo] no renderer interface in %s\n", so_path.c_str());
    return 1;
  }
  vantorix_host_services host{};
  host.log = [](void*, int level, const char* msg) { std::fprintf(stderr, "[host_demo] plug-in log %d: %s\n", level, msg); };
  void* h = nullptr;
  if (const int st = r->open(&host, bundle.c_str(), nullptr, "{\"threads\": 0}", &h); st != 0) {
    std::fprintf(stderr, "[host_demo] open failed with status %d\n", st);
    return 1;
  }
  vantorix_renderer_info info;
  r->info(h, &info);
  const size_t size = static_cast<size_t>(info.width) * info.height * 3;
  std::vector<uint8_t> rgb(size);
  // Rounds up so a partial last hop is still sent: 1000 samples make 2 hops, the second with 360
  // samples. The generated 4 s signal makes 100 hops, or 125 iterations with the default tail.
  const size_t hops = (pcm.size() + kHop - 1) / kHop;
  const size_t total = hops + static_cast<size_t>(tail);
  size_t written = 0, speaking = 0;
  for (size_t i = 0; i < total; ++i) {
    if (i < hops) {
      const size_t at = i * kHop, n = std::min<size_t>(kHop, pcm.size() - at);
      r->push_audio(h, pcm.data() + at, n);
      // Speech ends right after the last push and before that iteration's pull; the tail
      // iterations after it only pull.
      if (i + 1 == hops) r->finish(h);
    }
    vantorix_renderer_frame f;
    const int st = r->pull_frame(h, rgb.data(), rgb.size(), &f);
    // The iteration is used up without a frame, so written can end below total.
    if (st == 1) continue;  // speech decoding, no frame yet
    if (st != 0) {
      std::fprintf(stderr, "\n[host_demo] pull failed with status %d\n", st);
      break;
    }
    char name[64];
    // Numbered by written and not by i, so skipped pulls leave no gaps in the sequence ffmpeg
    // reads.
    std::snprintf(name, sizeof name, "/frame_%05zu.png", written++);
    stbi_write_png((out + name).c_str(), static_cast<int>(info.width), static_cast<int>(info.height), 3, rgb.data(),
                   static_cast<int>(info.width * 3));
    speaking += f.speaking != 0;
    std::fprintf(stderr, "\r[host_demo] frame %zu/%zu  target %llu  kind %u", written, total,
                 static_cast<unsigned long long>(f.frame_index), f.speaking);
  }
  std::fprintf(stderr, "\n[host_demo] %zu frames (%zu speaking) in %s\n", written, speaking, out.c_str());
  // Must come before dlclose, since the code behind r lives in the library being unloaded.
  r->close(h);
  dlclose(so);
  // The video is optional: without ffmpeg, or if it fails, the PNG files remain and the exit code
  // is unaffected. Because of -shortest, tail frames beyond the end of the audio appear only as
  // PNG files.
  if (written > 0 && std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
    const std::string cmd = "ffmpeg -loglevel error -y -framerate 25 -i '" + out + "/frame_%05d.png' -i '" + out +
                            "/audio.wav' -c:v libx264 -pix_fmt yuv420p -shortest '" + out + "/demo.mp4'";
    if (std::system(cmd.c_str()) == 0) std::fprintf(stderr, "[host_demo] wrote %s/demo.mp4\n", out.c_str());
  }
  return written > 0 ? 0 : 1;
}
