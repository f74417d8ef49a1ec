// Where things are in the remote window: the tab strip, the toolbar, the
// quality-suggestion bar and the viewport, in layout units of the client
// area; and how the remote picture fits the viewport.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/winui/theme.h"

namespace velto::winui {

inline constexpr int kTabStripHeight = 32;
inline constexpr int kToolbarBottom = 68;
inline constexpr int kSuggestionBarBottom = 100;

struct RemoteButton {
  Rect rect;
  std::string label;
  std::string action;
  bool active = false;
  bool disabled = false;
};

struct RemoteTabButton {
  size_t index = 0;  // in the window's tab list
  Rect rect;         // the tab
  Rect close;        // its close box
};

struct RemoteLayoutInput {
  int width = 0;  // client size in layout units
  int height = 0;
  size_t tabs = 0;
  int tabOffset = 0;
  std::string preset;  // the active tab's
  size_t monitors = 0;
  bool suggestion = false;
};

struct RemoteLayout {
  int capacity = 1;   // tabs the strip shows at once
  int tabOffset = 0;  // clamped
  std::vector<RemoteTabButton> tabs;
  std::vector<RemoteButton> stripControls;  // "+", and "‹" "›" when the strip overflows
  std::vector<RemoteButton> buttons;        // toolbar, then the suggestion bar's two
  bool suggestionBar = false;
  int viewportTop = kToolbarBottom;  // layout units; the viewport runs to the bottom
};

// max(1, (width - 100) / 110).
int TabCapacity(int width);
RemoteLayout LayoutRemoteWindow(const RemoteLayoutInput& in);

// The label of a preset name, or the name itself when it is not a preset.
std::string RemotePresetLabel(std::string_view name);

// The control of the strip or the toolbar under a point (layout units), or
// nullptr.
const RemoteButton* HitButton(const std::vector<RemoteButton>& buttons, int x, int y);
const RemoteTabButton* HitTab(const RemoteLayout& layout, int x, int y);

// The picture scaled to fit the viewport (pixels), keeping its proportions
// and centred: empty when the viewport or the picture is empty.
Rect RemoteFit(const Rect& viewport, int pictureWidth, int pictureHeight);

}  // namespace velto::winui
