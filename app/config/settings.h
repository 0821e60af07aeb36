// The program's settings, one row each: the environment variable, the field
// of Config it fills, its default, how its value is read and its line in
// --help. loadConfig and --help read the rows; the guides, the manual page
// and the environment file are held to them by the settings tests.
#ifndef QUILLMAR_CONFIG_SETTINGS_H_
#define QUILLMAR_CONFIG_SETTINGS_H_

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/config/config.h"

namespace quillmar {

// Taken as it is; what it means is up to the code that uses it.
struct TextRule {};

// A whole number written in decimal digits alone, above 0 when `positive`;
// one larger than `most` is lowered to it. Any other value logs one line
// naming the variable and what it takes ("a whole number of <unit>"), and the
// default applies.
struct NumberRule {
  std::string_view unit;
  bool positive = false;
  std::size_t most = std::numeric_limits<std::size_t>::max();
};

// One of two words, in any letter case when `any_case`; any other value
// logs one line naming both and the default applies.
struct ChoiceRule {
  std::array<std::string_view, 2> words;
  bool any_case = false;
};

using SettingRule = std::variant<TextRule, NumberRule, ChoiceRule>;

struct Setting {
  std::string_view name;
  std::string Config::*field;
  // Empty: none, the setting is off unless set.
  std::string_view default_value{};
  SettingRule rule{};
  // One sentence, without the default, which --help adds.
  std::string_view help;
};

// Every setting, in the order the documentation lists them.
std::span<const Setting> Settings();

// The row that fills `field`.
const Setting& SettingOf(std::string Config::*field);

// The settings part of --help: a heading, then each setting's name, its help
// wrapped to 80 columns and its default in parentheses ("none" when it has
// none).
std::string SettingsUsage();

}  // namespace quillmar

#endif  // QUILLMAR_CONFIG_SETTINGS_H_
