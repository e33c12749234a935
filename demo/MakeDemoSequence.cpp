// Writes the demo show's sequence: 50 RGB pixels, 20 frames a second for 30
// seconds, a rainbow that runs along the string with a white spark chasing
// it. Written with the project's own sequence writer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "VSEQFile.h"

namespace {

constexpr int PIXELS = 50;
constexpr int FPS = 20;
constexpr int SECONDS = 30;

void hueToRGB(double hue, uint8_t* rgb) {
    double h = std::fmod(hue, 1.0) * 6.0;
    int sector = (int)h;
    double f = h - sector;
    uint8_t up = (uint8_t)(255 * f), down = (uint8_t)(255 * (1 - f));
    const uint8_t table[6][3] = { { 255, up, 0 },   { down, 255, 0 }, { 0, 255, up },
                                  { 0, down, 255 }, { up, 0, 255 },   { 255, 0, down } };
    for (int i = 0; i < 3; ++i) {
        rgb[i] = table[sector % 6][i];
    }
}

void usage(FILE* to, const char* program) {
    fprintf(to,
            "Usage: %s OUTPUT.vseq\n"
            "Writes the demo show's sequence to OUTPUT.vseq: %d RGB pixels (%d channels),\n"
            "%d frames a second for %d seconds.\n",
            program, PIXELS, PIXELS * 3, FPS, SECONDS);
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage(stdout, argv[0]);
        return 0;
    }
    // An option is never a file name: "--help" must not become a file.
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        usage(stderr, argv[0]);
        return 1;
    }
    std::unique_ptr<VSEQFile> file(VSEQFile::createVSEQFile(argv[1], 2));
    if (!file) {
        fprintf(stderr, "Cannot create %s\n", argv[1]);
        return 1;
    }
    const int frames = FPS * SECONDS;
    file->setChannelCount(PIXELS * 3);
    file->setNumFrames(frames);
    file->setStepTime(1000 / FPS);
    file->writeHeader();
    std::vector<uint8_t> data(PIXELS * 3);
    for (int frame = 0; frame < frames; ++frame) {
        int spark = frame % PIXELS;
        for (int p = 0; p < PIXELS; ++p) {
            uint8_t* px = &data[p * 3];
            hueToRGB((double)p / PIXELS + (double)frame / (FPS * 4), px);
            if (p == spark) {
                px[0] = px[1] = px[2] = 255;
            }
        }
        file->addFrame(frame, data.data());
    }
    file->finalize();
    printf("Wrote %s: %d pixels, %d frames at %d fps\n", argv[1], PIXELS, frames, FPS);
    return 0;
}
