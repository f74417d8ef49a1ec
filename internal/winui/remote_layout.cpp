/*
 * Computes the remote window's geometry from plain numbers, with no window or canvas involved.
 * LayoutRemoteWindow places the tabs, strip controls and toolbar buttons; the hit tests then look
 * a point up in those same rectangles, so what is drawn and what is clicked agree. RemoteFit works
 * apart from this, in pixels.
 */
#include "internal/winui/remote_layout.h"

#include <algorithm>

#include "internal/protocol/presets.h"

namespace velto::winui {

// Integer division: a width of 800 gives 700 / 110 = 6 tabs, and a width of 90 still gives 1.
int TabCapacity(int width) { return std::max(1, (width - 100) / 110); }

std::string RemotePresetLabel(std::string_view name) {
  if (auto preset = protocol::FindPreset(name)) return preset->Label;
  return std::string(name);
}

RemoteLayout LayoutRemoteWindow(const RemoteLayoutInput& in) {
  RemoteLayout out;
  const int w = in.width;
  const int tabs = static_cast<int>(in.tabs);
  out.capacity = TabCapacity(w);
  // With 10 tabs and room for 6 the offset stays within 0 to 4, so the last page is full.
  out.tabOffset = std::clamp(in.tabOffset, 0, std::max(0, tabs - out.capacity));

  out.stripControls.push_back({Rect{w - 34, 0, 34, kTabStripHeight}, "+", "add"});
  const bool arrows = tabs > out.capacity;
  if (arrows) {
    out.stripControls.push_back(
        {Rect{0, 0, 28, kTabStripHeight}, "‹", "previous-tabs", false, out.tabOffset == 0});
    out.stripControls.push_back({Rect{w - 38 - 28, 0, 28, kTabStripHeight}, "›", "next-tabs", false,
                                 out.tabOffset + out.capacity >= tabs});
  }
  // The tabs end 4 units before "+" (w - 38), or at the right arrow (w - 66) when the strip
  // overflows.
  const int left = arrows ? 28 : 0;
  const int right = arrows ? w - 66 : w - 38;
  const int shown = std::min(out.capacity, tabs - out.tabOffset);
  if (shown > 0) {
    // Six tabs at width 800 get 762 / 6 = 127 units each; a few tabs stop growing at 190.
    const int share = std::min(190, std::max(0, right - left) / shown);
    for (int i = 0; i < shown; ++i) {
      RemoteTabButton tab;
      tab.index = static_cast<size_t>(out.tabOffset + i);
      const int x = left + i * share;
      tab.rect = Rect{x, 0, share - 2, kTabStripHeight};
      tab.close = Rect{x + share - 28, 3, 24, 26};
      out.tabs.push_back(tab);
    }
  }

  struct Slot {
    std::string_view action;
    int x;
    int width;
  };
  const auto& presets = protocol::Presets();
  const int presetX[] = {6, 60, 114, 168};
  // presetX has four places, so further presets get no button.
  for (size_t i = 0; i < presets.size() && i < 4; ++i) {
    out.buttons.push_back({Rect{presetX[i], 36, 50, 28}, presets[i].Label, presets[i].Name,
                           presets[i].Name == in.preset, false});
  }
  out.buttons.push_back({Rect{222, 36, 52, 28}, "切屏", "monitor", false, in.monitors < 2});
  out.buttons.push_back({Rect{280, 36, 86, 28}, "发剪贴板", "clipboard"});
  out.buttons.push_back({Rect{372, 36, 52, 28}, "文件", "files"});
  out.buttons.push_back({Rect{430, 36, 88, 28}, "全屏 F11", "fullscreen"});
  out.buttons.push_back({Rect{524, 36, 58, 28}, "断开", "close"});

  out.suggestionBar = in.suggestion;
  if (in.suggestion) {
    out.buttons.push_back({Rect{w - 184, 71, 88, 26}, "确认切换", "confirm", true});
    out.buttons.push_back({Rect{w - 90, 71, 84, 26}, "暂不切换", "dismiss"});
    out.viewportTop = kSuggestionBarBottom;
  }
  return out;
}

const RemoteButton* HitButton(const std::vector<RemoteButton>& buttons, int x, int y) {
  for (const RemoteButton& button : buttons) {
    if (button.rect.Contains(x, y)) return &button;
  }
  return nullptr;
}

const RemoteTabButton* HitTab(const RemoteLayout& layout, int x, int y) {
  for (const RemoteTabButton& tab : layout.tabs) {
    if (tab.rect.Contains(x, y)) return &tab;
  }
  return nullptr;
}

Rect RemoteFit(const Rect& viewport, int pictureWidth, int pictureHeight) {
  // Also keeps the divisions below from dividing by zero.
  if (viewport.w <= 0 || viewport.h <= 0 || pictureWidth < 1 || pictureHeight < 1) return {};
  // The smaller ratio wins: a 1600x900 picture in an 800x700 viewport scales by 0.5 to 800x450,
  // with 125 pixels above and below.
  const double scale = std::min(static_cast<double>(viewport.w) / pictureWidth,
                                static_cast<double>(viewport.h) / pictureHeight);
  const int w = std::max(1, static_cast<int>(pictureWidth * scale));
  const int h = std::max(1, static_cast<int>(pictureHeight * scale));
  return Rect{viewport.x + (viewport.w - w) / 2, viewport.y + (viewport.h - h) / 2, w, h};
}

}  // namespace velto::winui
