/*
 * Builds the image and audio bytes that the tools wrap as media content. The image is a fixed
 * table handed out as a view, while the recording is assembled field by field on each call,
 * through a helper that fixes the byte order. Both results are raw bytes, so a caller has to
 * encode them before they go into JSON.
 */
#include "media.h"

#include <cstdint>

namespace conformance {
namespace {

constexpr unsigned char kRedPixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
    0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Writes the lowest byte first whatever the host's own order: 8000 (0x1f40) in 4 bytes becomes 40
// 1f 00 00. Bits above `bytes` are dropped.
void AppendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string_view RedPixelPng() {
  // The length is explicit because the table holds zero bytes. The view points at static storage,
  // so it stays valid.
  return {reinterpret_cast<const char*>(kRedPixelPng), sizeof(kRedPixelPng)};
}

std::string SilentWav() {
  constexpr std::uint32_t kSampleRate = 8000;
  constexpr std::uint32_t kSamples = kSampleRate / 1000;
  constexpr char kSilence = static_cast<char>(0x80);  // the midpoint of unsigned 8-bit samples
  std::string wav = "RIFF";
  // Counts what follows this field: 36 header bytes and 8 samples make 44, in a recording of 52
  // bytes.
  AppendLittleEndian(wav, 36 + kSamples, 4);
  wav += "WAVEfmt ";
  AppendLittleEndian(wav, 16, 4);           // the size of the format chunk
  AppendLittleEndian(wav, 1, 2);            // PCM
  AppendLittleEndian(wav, 1, 2);            // one channel
  AppendLittleEndian(wav, kSampleRate, 4);  // samples a second
  AppendLittleEndian(wav, kSampleRate, 4);  // bytes a second
  AppendLittleEndian(wav, 1, 2);            // bytes a frame
  AppendLittleEndian(wav, 8, 2);            // bits a sample
  wav += "data";
  AppendLittleEndian(wav, kSamples, 4);
  wav.append(kSamples, kSilence);
  return wav;
}

}  // namespace conformance
