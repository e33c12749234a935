// The pictures every effect mode draws, pinned: the first frames of each
// mode on a few model shapes, at a fixed clock and random seed, hashed. A
// change to the engine's pixel path (buffers, mapping, grouping, mirrors)
// must leave every picture as it was.
//
// When a mode is changed on purpose, run the test with ZUV_GOLDEN_PRINT=1:
// it prints the new table to paste below.
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "EngineEnvironment.h"
#include "PixelOverlayModel.h"
#include "StripAdapter.h"
#include "overlays/effectlib/EngineTestSupport.h"

using enginetest::EngineFixture;

namespace {

// One model size and mapping, with the segment options to draw it under. The name appears only in
// failure messages, so it can change without touching the hashes; a change to another field can
// change the picture.
struct GoldenShape {
    const char* name;
    int width;
    int height;
    int mapping;
    // Segment options set after the strip is built, to reach the grouped,
    // mirrored and reversed pixel paths.
    bool reverse;
    bool mirror;
    bool reverseY;
    bool mirrorY;
    bool transpose;
    uint8_t grouping;
    uint8_t spacing;
};

// The position in this array ties a shape to its column in GOLDEN, so shapes must not be reordered
// on their own, and a new one needs a hash added to each row. The shapes are one column, one row,
// a square and two oblong matrices with mappings 3 and 2.
const GoldenShape GOLDEN_SHAPES[] = {
    { "strip60", 1, 60, 0, false, false, false, false, false, 1, 0 },
    { "strip45rev", 45, 1, 0, true, true, false, false, false, 2, 1 },
    { "matrix16", 16, 16, 0, false, false, false, false, false, 1, 0 },
    { "matrix12x7map3", 12, 7, 3, false, false, false, false, false, 1, 0 },
    { "matrix10x8opts", 10, 8, 2, true, true, true, false, true, 2, 0 },
};

// Each mode is followed for 24 × 25 = 600 ms on each shape. A change to either number gives other
// frames and so calls for a new table.
constexpr int GOLDEN_FRAMES = 24;
constexpr int GOLDEN_STEP_MS = 25;
// Outside the windows of the simulated sound: its first call clears every band.
constexpr int64_t GOLDEN_START_MS = 2000 * 60 + 1900;

// Folds n bytes into a running 64-bit FNV-1a hash: xor the byte in, then multiply, with unsigned
// overflow wrapping as the method needs. The result of one call is passed in as h to the next, so
// 24 calls give the same value as one call over all the frames laid end to end. With n of 0, h
// comes back unchanged.
uint64_t goldenFrameHash(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// mode → hashes, in the order of GOLDEN_SHAPES.
using GoldenTable = std::map<int, std::vector<uint64_t>>;

// clang-format off
const GoldenTable GOLDEN = {
    { 0, { 0x620639793944dd85ull, 0x561ffe9ade5cf38dull, 0xa7aaea38d837bb25ull, 0xfb6c221b8f3a0545ull, 0x08e83cfdfca187a5ull } },
    { 1, { 0x63ed6b8411c990c5ull, 0xc581965cab72dc7dull, 0x3173e659ff6d0b25ull, 0xc76a80b81b068d05ull, 0x933d793bbd90eca5ull } },
    { 2, { 0x499a1f399764f9ddull, 0x27d772d3f087d96full, 0x492d4a63b9184125ull, 0xcdc6bf1e2b38890dull, 0xe30c4898905335c5ull } },
    { 3, { 0xe595dc83724ac685ull, 0x87c653666c33524dull, 0x8eaf26edbe0cfb25ull, 0xbf8da295e8853a45ull, 0x382e13342da605a5ull } },
    { 4, { 0xe595dc83724ac685ull, 0x87c653666c33524dull, 0x8eaf26edbe0cfb25ull, 0xbf8da295e8853a45ull, 0x382e13342da605a5ull } },
    { 5, { 0xc22172ee24d91695ull, 0xbec9bc7403754b1dull, 0xe119b5485164ab25ull, 0x32b16321feab2b05ull, 0xb4603f49c7baa965ull } },
    { 6, { 0x7210d0c0e8c860b5ull, 0x3c902d78b7481405ull, 0xdade27ed0d8c2b25ull, 0x1b28c43f7ae878f5ull, 0xf18a8b7a5c416d05ull } },
    { 7, { 0x50f4d38ab95bf019ull, 0xa7e14b0fde509d16ull, 0x00d07d742cff9025ull, 0xcf2794eb99da08e1ull, 0xed359b04c43e3f15ull } },
    { 8, { 0xedfcc4e80d1190edull, 0x110555339429cd85ull, 0x7e21b3bebca763d5ull, 0xc54f7c56edb5b6f1ull, 0x45ef0acde05aa385ull } },
    { 9, { 0x99837686c6fa3a25ull, 0x6d5cd5940b2944cdull, 0xf522562e8faf4165ull, 0x03eaa1a33e01b165ull, 0x7bd4f0384cfc75a5ull } },
    { 10, { 0x0d0a58d3f95c5cadull, 0x7ea9ab2df1bf0765ull, 0x767af1a1b66ee235ull, 0x368620dcf4e3cf3dull, 0x4d7dbca57eb143a5ull } },
    { 11, { 0x51589c80f76599f5ull, 0xe0a13e267498304dull, 0x2263d425d80855b5ull, 0xd108f15c90d1e545ull, 0xaf844d6ef0c3db25ull } },
    { 12, { 0xe44b67797d8ec0eaull, 0x167f25e04ce5888bull, 0xf8fc96cdad1f77f1ull, 0x5337c905c50657f0ull, 0x91261729719b09adull } },
    { 13, { 0xeeff485454b2cef5ull, 0x6db9904a912065adull, 0x81250423dfb4d5b5ull, 0xd0a058d5705a9d45ull, 0xf86d261b3c3cdb25ull } },
    { 14, { 0x50684b3758cfc0c5ull, 0xb4fdc9b68c874f95ull, 0x0c836efc96a01b25ull, 0x4d4a2171f6e5d585ull, 0x654af65f43ad1685ull } },
    { 15, { 0xce8c2bd6a74716ceull, 0x6de86290e5c4da75ull, 0x9e5cc7d0438901abull, 0xd13d9e4448b77b01ull, 0x074f5a21bf617b8dull } },
    { 16, { 0x8cf94fb23e672bb5ull, 0xb075670d08bb06f5ull, 0x16175d4a21d9c7e5ull, 0x9ffcabca8052073full, 0x9478b7111310c0b5ull } },
    { 17, { 0xbc5fc4f6d916ff35ull, 0x7bbf74e6b7b8dafdull, 0x7678ef831db6c80eull, 0xc6a532a632f03c95ull, 0x483053d95a4b336dull } },
    { 18, { 0x6778a93f93983ac5ull, 0xadb73afcf2e87dddull, 0x7e707d92dd354615ull, 0xf4da224d8664e565ull, 0x8fa1e934eae012e5ull } },
    { 19, { 0xfe75305dfaca550cull, 0x37dc1025a702fd6cull, 0xae4aaccf6b034452ull, 0x4b0826a9b876e583ull, 0xd102c50ac56a0b0dull } },
    { 20, { 0x9b6c2c64f58e5165ull, 0x34a19a81ae02b88dull, 0xd8259a7c95227bd5ull, 0x45b4811a612b940dull, 0x2dfd22077d46f3a5ull } },
    { 21, { 0x2a88b2b761ea9085ull, 0x590621c99ace7a95ull, 0x776c717adfb88325ull, 0xe46a339a02257445ull, 0x62ac3f222315a465ull } },
    { 22, { 0x5d09bb52c5268bbdull, 0xb988ae3681d55a85ull, 0x37615e0e500edb39ull, 0x34a07e1b82d3d7b1ull, 0x8526e8340e989e05ull } },
    { 23, { 0x619aa95f62d609c3ull, 0x3df816066f7e5da5ull, 0xb69789d130b93713ull, 0x9bc45b226e5c8c5full, 0x737cc73264638bb5ull } },
    { 24, { 0x632f1c89dcc08b60ull, 0x484ea576dae6a68aull, 0x9505eb68bec462e0ull, 0xdbe998d65deb870bull, 0xed7783bafb48ef7dull } },
    { 25, { 0x7eacc7adc04163b6ull, 0x3be21e23b644d205ull, 0x6eab8a577a2ef989ull, 0x2b5640f6c89fe87eull, 0xcd51d0050647f0c5ull } },
    { 26, { 0xd0ca10ca096cc355ull, 0x543230f37bcd7463ull, 0x2df9d72894dbb7d4ull, 0x3dc59a7f94fca1dcull, 0xd4b5ceba475905ddull } },
    { 27, { 0xef0c13859a8f9514ull, 0x2232b193468c7c12ull, 0xba3bf687f075ba5aull, 0xe3732b507264a6a2ull, 0xf472368caf6a64d5ull } },
    { 28, { 0x15806e2697845485ull, 0x20fdcb3d4ad0af25ull, 0x62332d26487a06c5ull, 0x1e45c12964f1f765ull, 0x4940681e819b7025ull } },
    { 29, { 0xd1b2500488dc8919ull, 0xe1bc396c62cf30c1ull, 0x4054c06ae48cdf3full, 0x1e9a63da7e9e07bfull, 0x14310f84d5a08ba5ull } },
    { 30, { 0x13b807472d32fac7ull, 0x42383fcb18d7a22dull, 0x03405f6c3f2302abull, 0xd9b216232e9fb235ull, 0xccade80d19f878a5ull } },
    { 31, { 0x84bc31720a6a5d45ull, 0xf2f3e9505e303dedull, 0x99c2b76fb1865b25ull, 0xd6e55caf0aa0ac45ull, 0x37a2014570707025ull } },
    { 32, { 0x5c635371a93e1d91ull, 0x71285b775afde565ull, 0xe2691a0cc0f1a535ull, 0x5dede843581eb481ull, 0xadd5cc7d0690e8e5ull } },
    { 33, { 0xac2790fb2ae598b3ull, 0x36983bda6fa3f225ull, 0xda5e91ae68f1ecffull, 0x7dac0616aa81d620ull, 0x9d7543cf08b54e3dull } },
    { 34, { 0xacfffd889fbfc755ull, 0x8885c625b2244b1dull, 0xa1742951bfa47f25ull, 0x59576f262d21d575ull, 0xdefd5a37fdb5c845ull } },
    { 35, { 0x1a4cd71edafc91d3ull, 0x87c653666c33524dull, 0x715ee794489dc2ebull, 0xd0be35c2778a04c1ull, 0x382e13342da605a5ull } },
    { 36, { 0x3d51cebc8d398ae5ull, 0x4f6435091dbc5645ull, 0x6456bef2c074442full, 0xb8af0fea53b317d3ull, 0x1f968d47cc6fa525ull } },
    { 37, { 0x312d5944612e7d8dull, 0x4ee61493fb81430dull, 0x1cbb59a54ce05a0dull, 0xb7c15b33adb24a8dull, 0x69ae08a7ebbdfba5ull } },
    { 38, { 0x7862ddc717a013d3ull, 0x80df61a4941f099bull, 0x783e5290c59030cbull, 0x71141712786113bbull, 0xb375793baa580435ull } },
    { 39, { 0x961703ffa87657fdull, 0xc6ddf13168d8426dull, 0x54e54e0f4b5dc7edull, 0x87411eee733aca85ull, 0x3bf9da834e0f04e5ull } },
    { 40, { 0x224440d6447a38b6ull, 0x738f8f3563f8c393ull, 0xeab546bca12dd6d7ull, 0xceeb2f024d277485ull, 0x357136585217ea4dull } },
    { 41, { 0x03d05ddcf2569b3aull, 0xb28511d086c93205ull, 0x114df3c29002ae93ull, 0x679aa406d79b1bbeull, 0xe5e4bdef8974f525ull } },
    { 42, { 0x81579965d74751a5ull, 0xda7788e0f390d275ull, 0x564c2823745c23abull, 0x632ca688d68ca5f5ull, 0x5d32388612f58ee5ull } },
    { 43, { 0x8b3ca75331088e55ull, 0xffad4189af9a882full, 0x3c4471a2ce71a325ull, 0xfed58b946ea3b7d5ull, 0xdadd3aee657288c5ull } },
    { 44, { 0x753aec8ebd913a1eull, 0xa8871fddbf90a887ull, 0xb09a69ee3cc4db97ull, 0xb96a2fb2f3fa3f57ull, 0xf5177a78adb4dc65ull } },
    { 50, { 0xa78fa9761b8da590ull, 0xb8d522c0c65c102dull, 0x507d8fee8d85acf5ull, 0x735be83118e542daull, 0xdb224ef40f9783edull } },
    { 51, { 0xe2e18556898a1af4ull, 0x46ec5f7e89182025ull, 0x8893d170033331d4ull, 0xeb398d785aacbbf4ull, 0x2f3bb6e4c39af2f5ull } },
    { 52, { 0x56e0509c826817b5ull, 0x702ba7c59b5c879dull, 0x4b380bbd45797141ull, 0x8fead47aaa13fe72ull, 0x3fedfe62a1ca12ddull } },
    { 53, { 0x41da1c36629a895bull, 0x2cf612cf58d02a21ull, 0xdd42926e9a4c3cf0ull, 0xbb6ac19835cc0602ull, 0xf2a32706934a5f9dull } },
    { 54, { 0xfcb470b6aa009eb5ull, 0xa8f7931a85845d05ull, 0xca24e5f9cb51c896ull, 0x246f16d4a7e2c8ebull, 0x80a6b68dffa2c8e5ull } },
    { 55, { 0x8453bb0f84f26593ull, 0xc49c9a8b1f680dc0ull, 0x29106d959a4142b6ull, 0xceb5295abfa53cb5ull, 0x93a8507fe292b295ull } },
    { 56, { 0x056885ff964a1e07ull, 0xcf60e515ca15a666ull, 0x3836dc60194dc2b9ull, 0x86748adec1b0758bull, 0x781c5234a6cc0935ull } },
    { 57, { 0x068a449cd0add0b1ull, 0x0e5d6492e55336a8ull, 0x0bef1f2836f4da8aull, 0x6920d5d5e92256aaull, 0x193ab4aea224c635ull } },
    { 66, { 0x5650b7127c34b02dull, 0xec6e14b4ca1b3d9dull, 0xce07b82928121bc5ull, 0x1aeebfacfc2fb6d1ull, 0xc2f3a662634a84d5ull } },
    { 67, { 0x2d5d004154f97f8full, 0xa3ec4658f4523679ull, 0x15d044a1292a3c21ull, 0xa28ad1702a3f980aull, 0x922a41c32450399dull } },
    { 69, { 0xb7e8e38cf507688bull, 0xaaa21765c871271aull, 0x7b664b6ed9f84663ull, 0xcc8a3121302aeef6ull, 0x80980a03a99435b5ull } },
    { 70, { 0x7d3fe1806a2c0cc5ull, 0x8f52b66f68738e7eull, 0x44a11964f4ef8b21ull, 0x78a0e007f33917cbull, 0x8138a67149d7b135ull } },
    { 71, { 0xe2c1e7273e8449baull, 0xf5036ad0e63f0c0full, 0xa03b13a6e7355cc4ull, 0xe5651eca0b79a1f3ull, 0xfb2023d3a4003055ull } },
    { 72, { 0x80e18ef9f014da6bull, 0x0ea354f76b2b5544ull, 0x275fa198fec721acull, 0xd60ca7ed0e089753ull, 0xf8ee5e03ca899b65ull } },
    { 73, { 0x571dc644ed72c093ull, 0x38f38f4354acbe22ull, 0x1af85259082de845ull, 0xe055658d7ca06d18ull, 0x1723339d47e9a725ull } },
    { 78, { 0x7826e45447d6885dull, 0x95cc9fb0186b82a3ull, 0x94feebbb2b0be61bull, 0x69f413853f2e882cull, 0x1e336d9e4150e0a5ull } },
    { 82, { 0xbbe8dc19326979a1ull, 0x346a5ee2e4d11d63ull, 0x0a27e2cbf24a6306ull, 0x55431e85ed2187efull, 0xea5cb7350d56527dull } },
    { 87, { 0x64563072a7f8d949ull, 0x7715baa461c39d6cull, 0x4d84e01364ce4cf8ull, 0x16bb18062b3c4f29ull, 0x8022409191f03d6dull } },
    { 104, { 0xc70fe4a04526557eull, 0xbbb4fa69543442d9ull, 0xa32b1ff9a9dc7a6bull, 0x80320c2b6253e38aull, 0x90e3f5bc51484c4dull } },
    { 110, { 0x48a787f99442726cull, 0x6cdcf2063122d43cull, 0x927ef89106734101ull, 0x770df95566f91ffeull, 0x9adc4fd258375b5dull } },
    { 111, { 0xb772abed08ce25a8ull, 0x127220e51ba4d1cfull, 0xb6774021e5c4e81eull, 0x6922906343d0f32aull, 0x1bc75c06047d595dull } },
    { 112, { 0x82cf975c854d053aull, 0x810fc1789a749fa2ull, 0x6885c20e6d65dc71ull, 0xd79eb459e5036841ull, 0x5f968460853f8725ull } },
    { 113, { 0xc47ec26b5cedd907ull, 0x1f12b0b197240565ull, 0x0d3f8f537bb4df95ull, 0xaf634e7ad4fe479aull, 0x0b86adae1ed783e5ull } },
    { 114, { 0xa563020cae4a1357ull, 0xa04e62ce59afc7e8ull, 0xb52cfd519c556ce7ull, 0xcd65619f70ad792bull, 0xaa4a65d3a863e575ull } },
    { 115, { 0x3462bbbcf0e6cc1dull, 0x35b74317d1b2d08dull, 0x60d1c275a6f1c7b5ull, 0x695b88335ac00e85ull, 0x382e13342da605a5ull } },
    { 116, { 0x1a2743fb75a9571cull, 0x699cebfce68721a9ull, 0x96e0d51bae04858bull, 0x18fc81dfd13e7cc5ull, 0x54bd5149a8f38785ull } },
    { 117, { 0xc4f9a3d306af84b3ull, 0x66f181eae0bf3b71ull, 0x96346d025499192bull, 0x8775e1ae7d266fb3ull, 0x1e57399a2697a285ull } },
    { 118, { 0x7a5b9db5e34ec743ull, 0x7f3c7f674372ffedull, 0x8578e32ca0032d29ull, 0xa1be1c983de9611dull, 0x42e0962da9c92dc5ull } },
    { 119, { 0x3f87d92d716ec72cull, 0xedf571001008817eull, 0x268e737d2fed3699ull, 0x509a9ff9a3ac28d7ull, 0x918a1581f330deddull } },
    { 120, { 0x46e40d62ca49e145ull, 0x69d7ece0569fd7adull, 0xd3306bab1f0c9a33ull, 0x6d3c8ba12bf80d5full, 0x7d32829a49511a75ull } },
    { 121, { 0xf37ce24f72e70035ull, 0xa25aa0f2d018e2d1ull, 0x825215c1f7dc715dull, 0x3dea44fff2069345ull, 0x42836c09b3095625ull } },
    { 122, { 0x9a8c1f4b99e049c9ull, 0x0cb994e94ddfc1dbull, 0x22285619b7746191ull, 0x06248d3aa9b5d2fbull, 0xaa49771c9107fe65ull } },
    { 128, { 0xb13a97941d3f8691ull, 0x0d6ea2a837686c52ull, 0xc0cc6df812160e25ull, 0xb4ca07d9a113c2f9ull, 0xa4175951d1889435ull } },
    { 129, { 0xbd1dc40e6214355aull, 0xb02b3f4a8b5e7ce4ull, 0x2781ee911a9ed0a3ull, 0x6f57ebb23136b3cbull, 0x2db6711c37d43145ull } },
    { 130, { 0x25fe87d140e959deull, 0x9cb46598c7d4b6c1ull, 0x2b99d16264004c69ull, 0x306e910aa6687aa3ull, 0x30be2f617d77e73dull } },
    { 131, { 0xbd31b8db899e26aaull, 0x39178f169aefd212ull, 0x0bf654386082428aull, 0x475e4e5f32d5d0b0ull, 0x807eeac4fad5097dull } },
    { 132, { 0x357214bb34004a30ull, 0x35859807a5885b9dull, 0x5d958496e966a64dull, 0xf021e88be146b040ull, 0x9224654cc0e97fcdull } },
    { 133, { 0x64c7a02f4b4ef187ull, 0x10f987271ffd9830ull, 0xbddd693d4a389dc3ull, 0x98996f36e5592fdcull, 0x2b02d4b562624d2dull } },
    { 134, { 0xefa741bfeb1d8c46ull, 0x5f629c777dcaadfcull, 0xe9403b2745df1256ull, 0xd5022fbeffca9febull, 0x1b66fd3277d32a8dull } },
};
// clang-format on

class GoldenFramesTest : public EngineFixture {
protected:
    // Draws one mode on one shape from a fixed starting state and returns a single hash over its
    // 24 frames. The model is new for each call, so no earlier picture shows through. It stays in
    // the fixture's list until the caller clears it, while the strip is destroyed on return.
    uint64_t framesOf(int mode, const GoldenShape& shape) {
        PixelOverlayModel& m = model(shape.width, shape.height);
        // The run before left the clock 600 ms on and may have drawn random numbers. Clock, seed
        // and last index are put back before the strip is built, so that its construction starts
        // from the same state too.
        clock.now = GOLDEN_START_MS;
        rand16seed = 1337;
        lastRandomIndex = 0;
        // makeStrip fixes the third colour at black and the last argument at an empty string; here
        // they are green and Hi, and the hashes of modes that use them depend on both.
        auto s = std::make_unique<WS2812FXExt>(&m, shape.mapping, 128, uint8_t(mode), 128, 128, 0, 0xFF0000, 0x0000FF,
                                               0x00FF00, 128, 128, 16, false, false, false, "Hi");
        // The constructor leaves the strip on the stack of current strips. Each call takes its own
        // strip off again, so the stack does not fill up with destroyed strips over the hundreds
        // of runs.
        WS2812FXExt::popCurrent();
        Segment& seg = s->getSegment(0);
        // The options go in before the first serve, so all 24 hashed frames are drawn with them.
        seg.setOption(SEG_OPTION_REVERSED, shape.reverse);
        seg.setOption(SEG_OPTION_MIRROR, shape.mirror);
        seg.setOption(SEG_OPTION_REVERSED_Y, shape.reverseY);
        seg.setOption(SEG_OPTION_MIRROR_Y, shape.mirrorY);
        seg.setOption(SEG_OPTION_TRANSPOSED, shape.transpose);
        seg.grouping = shape.grouping;
        seg.spacing = shape.spacing;
        // Three bytes a pixel: matrix16 hashes 16 × 16 × 3 = 768 bytes a frame and strip45rev 45 ×
        // 3 = 135. This must not exceed the overlay buffer, for which model() asks width × height
        // × 3 channels.
        const size_t bytes = size_t(shape.width) * shape.height * 3;
        // The FNV-1a starting value. The hash is started once per call and not per frame, so the
        // order of the frames counts as well as their content.
        uint64_t h = 0xCBF29CE484222325ull;
        for (int f = 0; f < GOLDEN_FRAMES; ++f) {
            // The clock moves before the frame is drawn, so the first frame is at 121900 + 25 =
            // 121925 ms and the last at 122500.
            clock.advance(GOLDEN_STEP_MS);
            EXPECT_TRUE(s->serve());
            // Reads the model's overlay buffer, where the pixel path ends, so mapping, grouping
            // and mirroring all have their part in the hash.
            h = goldenFrameHash(h, m.getOverlayBuffer(), bytes);
        }
        return h;
    }
};

// Lists the modes the engine offers, draws each on each shape and compares the hashes with its row
// in GOLDEN, or only prints the rows when asked to. A mode must have a row and a row must have a
// mode, so adding and removing a mode both call for a change to the table.
TEST_F(GoldenFramesTest, EveryModeDrawsThePicturesItAlwaysDrew) {
    std::vector<int> modes;
    {
        // The probe only serves to ask for the mode list. It lives in a block of its own because
        // models.clear() in the loop below destroys the model it points to.
        auto probe = makeStrip(model(4, 4));
        for (int id = 0; id < probe->getModeCount(); ++id) {
            // Ids whose mode data is exactly RSVD are passed over, which is why the keys of GOLDEN
            // have gaps, such as the one from 44 to 50.
            if (std::string(probe->getModeData(uint8_t(id))) != "RSVD") {
                modes.push_back(id);
            }
        }
    }
    // Catches a probe that finds few or no modes; when printing, the loop would otherwise give a
    // short table without complaint.
    ASSERT_GE(modes.size(), 60u);
    // Only the presence of the variable counts, so an empty value or 0 turns printing on too.
    const bool print = getenv("ZUV_GOLDEN_PRINT") != nullptr;
    std::ostringstream table;
    for (int id : modes) {
        std::vector<uint64_t> got;
        for (const GoldenShape& shape : GOLDEN_SHAPES) {
            got.push_back(framesOf(id, shape));
        }
        // The row is written as C++ source in the layout of GOLDEN. It is put together on each run
        // but used only when printing.
        table << "    { " << id << ", {";
        for (size_t i = 0; i < got.size(); ++i) {
            // setw holds for one value only and is given each time, so a hash such as
            // 0x00d07d742cff9025 keeps its leading zeros. hex stays on until dec ends it; without
            // that the next id would come out in hex, 10 as a.
            table << (i ? ", " : " ") << "0x" << std::hex << std::setw(16) << std::setfill('0') << got[i] << "ull"
                  << std::dec;
        }
        table << " } },\n";
        // Each mode leaves five models behind. Their strips were destroyed when framesOf returned,
        // so the models can go now and need not pile up until tear-down.
        models.clear();
        if (print) {
            continue;
        }
        const auto want = GOLDEN.find(id);
        // An assertion, because the iterator is read below. It ends the whole test, so modes after
        // the first one without a row are not compared.
        ASSERT_NE(want, GOLDEN.end()) << "mode " << id << " has no golden frames";
        for (size_t i = 0; i < got.size(); ++i) {
            // at() throws when a row holds fewer hashes than there are shapes. A mismatch does not
            // stop the loop, so one run can show several modes and shapes that differ. Two rows
            // may be equal: modes 3 and 4 share all five hashes.
            EXPECT_EQ(got[i], want->second.at(i))
                << "mode " << id << " (" << strip().getModeData(uint8_t(id)) << ") on " << GOLDEN_SHAPES[i].name;
        }
    }
    if (print) {
        std::cout << table.str();
    } else {
        // Each listed mode has found its row by now, so a difference means that GOLDEN holds a row
        // for an id the probe no longer lists.
        EXPECT_EQ(GOLDEN.size(), modes.size()) << "a mode went away";
    }
}

} // namespace
