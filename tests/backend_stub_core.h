// A scripted stand-in for the core library, built as libfacecore.so for the plug-in's tests:
// it records what the plug-in asks of it and answers as the test script says.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct StubUttFrame {
  uint32_t kind;
  uint32_t index;
};

struct StubCore {
  // Script.
  int utt_ready = 1;            // what le_utt_ready answers
  bool utt_create_fail = false;
  bool a2x_push_fail = false;
  int a2x_short = 0;            // frames a finished utterance withholds from its total
  int a2x_lookahead = 2;        // frames held back until the utterance is finished
  std::deque<StubUttFrame> utt_frames;

  // Record.
  int creates = 0;
  std::string create_dir, create_key, create_ep;
  int create_threads = 0;
  std::string a2x_dir, a2x_ep;
  int a2x_threads = 0;
  std::vector<float> a2x_audio;
  int a2x_resets = 0, a2x_finishes = 0;
  std::string utt_motion_dir, utt_ep, utt_steady;
  int utt_threads = 0, utt_eager = 0, utt_ramp_end = -1, utt_ramp_interrupt = -1;
  double utt_silence = -1;
  std::vector<int16_t> utt_audio;
  int utt_pushes_unready = 0, utt_ends = 0, utt_interrupts = 0;
  std::vector<std::string> events;  // creations and destructions in order
  int env_locks = 0, env_unlocks = 0;
  float last_kp_src0 = 0, last_kp_drv0 = 0;

  void reset() { *this = StubCore(); }
};

// Exported by the stub library.
extern "C" StubCore* stub_core(void);
