// The smallest media files the fixtures hand out: the suite checks that
// image and audio content arrive with their data and type, not what they show.
#ifndef QUILLMAR_CMD_CONFORMANCE_SERVER_MEDIA_H_
#define QUILLMAR_CMD_CONFORMANCE_SERVER_MEDIA_H_

#include <string>
#include <string_view>

namespace conformance {

// A PNG of one red pixel.
std::string_view RedPixelPng();

// A WAV of a millisecond of silence: 8 kHz, mono, 8 bits.
std::string SilentWav();

}  // namespace conformance

#endif  // QUILLMAR_CMD_CONFORMANCE_SERVER_MEDIA_H_
