/*
 * Holds the two color themes and the choice between them. The current theme is a pointer to one of
 * the two constants, dark until SetCurrentTheme moves it, and CurrentTheme hands out what it
 * points to. ThemeColors flattens both into one array for callers that need every color at once.
 */
#include "internal/winui/theme.h"

namespace velto::winui {

const Theme kDarkTheme = {
    .name = "dark",
    .background = 0x0D1017,
    .sidebar = 0x131722,
    .card = 0x171C28,
    .border = 0x222938,
    .text = 0xF1F5F9,
    .muted = 0x94A3B8,
    .accent = 0x2DD4BF,
    .accentBlue = 0x38BDF8,
    .accentText = 0x061C19,
    .selection = 0x173A38,
    .input = 0x171C28,
    .dialog = 0x111622,
    .dialogText = 0xF1F5F9,
    .error = 0xFB7185,
    .warning = 0xF59E0B,
    .disabled = 0x94A3B8,
    .remoteBackground = 0x070A10,
    .remoteTab = 0x10141E,
    .remoteActiveTab = 0x1C2333,
    .dangerBackground = 0x39232C,
};

const Theme kLightTheme = {
    .name = "light",
    .background = 0xF4F6FA,
    .sidebar = 0xFFFFFF,
    .card = 0xFFFFFF,
    .border = 0xD0D7E2,
    .text = 0x111827,
    .muted = 0x4B5563,
    .accent = 0x0D9488,
    .accentBlue = 0x0284C7,
    .accentText = 0xFFFFFF,
    .selection = 0xCCFBF1,
    .input = 0xFFFFFF,
    .dialog = 0xF8FAFC,
    .dialogText = 0x0F172A,
    .error = 0xBE123C,
    .warning = 0x92400E,
    .disabled = 0x64748B,
    .remoteBackground = 0xE5EAF1,
    .remoteTab = 0xE8EDF4,
    .remoteActiveTab = 0xFFFFFF,
    .dangerBackground = 0xFFE4E6,
};

namespace {

// The order here fixes each color's index in ThemeColors, so moving an entry shifts what callers
// find there.
std::array<Color, 20> colorsOf(const Theme& t) {
  return {t.background, t.sidebar,          t.card,       t.border,          t.text,
          t.muted,      t.accent,           t.accentBlue, t.accentText,      t.selection,
          t.input,      t.dialog,           t.dialogText, t.error,           t.warning,
          t.disabled,   t.remoteBackground, t.remoteTab,  t.remoteActiveTab, t.dangerBackground};
}

const Theme* current = &kDarkTheme;

}  // namespace

std::array<Color, 40> ThemeColors() {
  std::array<Color, 40> all{};
  const auto dark = colorsOf(kDarkTheme);
  const auto light = colorsOf(kLightTheme);
  // Dark fills 0 to 19 and light 20 to 39, so accent sits at 6 and again at 26.
  for (int i = 0; i < 20; ++i) {
    all[i] = dark[i];
    all[20 + i] = light[i];
  }
  return all;
}

const Theme& ThemeByName(std::string_view name) {
  // The match is exact: an empty name, an unknown one or "Light" gives the dark theme.
  return name == "light" ? kLightTheme : kDarkTheme;
}

const Theme& CurrentTheme() { return *current; }

bool SetCurrentTheme(std::string_view name) {
  const Theme& next = ThemeByName(name);
  // Compares the resolved theme, not the argument: an unknown name while dark is current changes
  // nothing and returns false.
  if (current->name == next.name) return false;
  current = &next;
  return true;
}

}  // namespace velto::winui
