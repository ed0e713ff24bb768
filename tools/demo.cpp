// Loads a bundle with the bundle reader and prints what it holds.
#include <cstdio>
#include <exception>

#include "le_bundle.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle-dir>\n", argv[0]);
    return 2;
  }
  try {
    const le::Manifest m = le::loadManifest(argv[1]);
    const le::Identity id(m);
    const le::Drive d = le::loadDrive(m);
    std::printf("bundle %s: agent \"%s\", %d frames of %dx%d, crop %d, stamp %dx%d\n", m.dir.c_str(),
                m.agent.c_str(), m.NT, m.W, m.H, m.crop, m.M_src_w, m.M_src_h);
    std::printf("identity: pooled features mapped, source frames %s, feature synth %s\n",
                id.P(0) ? "mapped" : "absent", id.fsRed(0) ? "mapped" : "absent");
    std::printf("idle track: %d frames; model b1_fp32 at %s\n", d.frames, m.modelPath("b1_fp32").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
