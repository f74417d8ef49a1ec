// The GTK shell with real windows on a private X server: the themes'
// colours on the screen at two DPIs, Chinese text with real glyphs, and a
// remote window that shows a host's screen and goes full screen.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/capture/capturer.h"
#include "internal/input/injector.h"
#include "internal/rtc/host/peer_manager.h"
#include "internal/rtc/transport/api.h"
#include "internal/testutil/http_test_server.h"
#include "internal/winui/gtk/cairo_canvas.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/remote_window_gtk.h"
#include "internal/winui/gtk/test_window_pixels.h"
#include "internal/winui/gtk/ui.h"

// Xlib last: its macros clash with other headers.
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "internal/testutil/x11/test_display.h"
#include "internal/winui/silent_remote_session.h"

namespace velto::winui::gtk {
namespace {

using namespace std::chrono_literals;

// The display GTK runs on: one per test program, since GTK opens its display
// once.
testutil::XvfbServer* UIDisplay() {
  // The lambda runs on the first call and its result is kept, a null one included, so after a
  // failed start later calls return null at once and the tests that ask skip themselves.
  static std::unique_ptr<testutil::XvfbServer> server = [] {
    std::string why;
    auto s = testutil::XvfbServer::Start(1600, 1000, {}, &why);
    if (s) {
      // DISPLAY has to name the new server before Init runs, since GTK takes its display from the
      // environment.
      setenv("DISPLAY", s->display().c_str(), 1);
      if (!Init()) s.reset();
    }
    return s;
  }();
  // The pointer is borrowed: the static keeps the server until the program exits.
  return server.get();
}

using testing::Near;
using testing::Pixel;
using testing::Shot;
using testing::SpinUntil;

// Runs the loop until the window shows want at (x, y): its first paint, or
// the one after a change, may take a while on a loaded machine.
bool WaitForPixel(GtkWidget* window, int x, int y, Color want, int tolerance = 0) {
  // A new shot is taken on each try. The bounds are checked before the pixel is read, because a
  // window that has not reached its size yet may be smaller than the point asked for.
  return SpinUntil([&] {
    Shot shot(window);
    return shot.ok() && x < shot.width() && y < shot.height() &&
           Near(shot.at(x, y), want, tolerance);
  });
}

// The title bar variant the window asks the window manager for.
std::string TitlebarVariant(GtkWidget* window) {
  // Reads the property back from the X server, so it shows what a window manager would see and not
  // what GTK believes it set. A window without the property gives an empty string.
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gtk_widget_get_window(window),
                        gdk_atom_intern_static_string("_GTK_THEME_VARIANT"),
                        gdk_atom_intern_static_string("UTF8_STRING"), 0, 64, FALSE, &type, &format,
                        &length, &data)) {
    return "";
  }
  // The string is built from the returned length, and the buffer is GDK's allocation, which the
  // caller must free with g_free.
  std::string variant(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  g_free(data);
  return variant;
}

void SetFontDpi(int dpi) {
  // The setting counts in 1024ths of a dot per inch: 96 becomes 98304 and 144 becomes 147456. It
  // is global to the process, so a test that changes it has to put 96 back.
  g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", dpi * 1024, nullptr);
}

TEST(CairoCanvasTest, ChineseTextHasGlyphsNotBoxes) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 60);
  cairo_t* cr = cairo_create(surface);
  FontSet fonts(96);
  // Paints the surface white, draws the text in black and counts the dark pixels. The canvas is
  // new for each call, so its count of unknown glyphs belongs to this text alone.
  auto ink = [&](std::string_view text, int* unknown) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    CairoCanvas canvas(cr, fonts);
    canvas.Text(text, FontStyle::Normal, Rect{0, 0, 400, 60}, 0x000000, TextAlign::Left);
    *unknown = canvas.UnknownGlyphs();
    // Cairo may hold drawing back, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface);
    int dark = 0;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 400; ++x) {
        // A pixel takes four bytes and a row takes the stride, which may be more than 400 * 4. One
        // byte is enough here: it is 255 on white and 0 on black, so below 128 means more than
        // half inked.
        if (data[y * cairo_image_surface_get_stride(surface) + x * 4] < 128) ++dark;
      }
    }
    return dark;
  };
  int unknown = -1;
  // Ink proves that something was drawn, but boxes are ink too. The unknown-glyph count checked
  // next is what tells characters from boxes.
  EXPECT_GT(ink("正在等待远程画面…", &unknown), 100);
  EXPECT_EQ(unknown, 0) << "the CJK face is missing: Chinese would show as boxes";
  // The check itself sees boxes: private-use characters have no glyph.
  ink("\xEE\x80\x80\xEE\x80\x81", &unknown);
  // The string is two sequences of three bytes, hence two characters and two unknown glyphs.
  EXPECT_EQ(unknown, 2);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// There is no expectation in this test: a warning or critical message would abort the program, so
// reaching the end is the pass.
TEST(CairoCanvasTest, MalformedTextFromAPeerIsDrawnWithoutComplaint) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 40);
  cairo_t* cr = cairo_create(surface);
  FontSet fonts(96);
  CairoCanvas canvas(cr, fonts);
  // Pango warns about (and drops) text that is not UTF-8; make that fatal.
  const GLogLevelFlags before =
      g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
  // Holds bytes that cannot start a UTF-8 sequence, valid text in the middle, and at the end a
  // lead byte whose second byte is missing.
  canvas.Text("\xff\xfe ok \xc3", FontStyle::Normal, Rect{0, 0, 200, 40}, 0xFFFFFF,
              TextAlign::Left);
  // Paragraph is a separate entry point from Text, so it gets its own malformed input.
  canvas.Paragraph("\xed\xa0\x80 lone surrogate", FontStyle::Normal, Rect{0, 0, 200, 40}, 0xFFFFFF);
  // The fatal mask is global to the process. Without this, a harmless GTK warning in a later test
  // would abort the whole program.
  g_log_set_always_fatal(before);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

TEST(CairoCanvasTest, PicturesAreComposedOverWhiteAndEmptyOnesDrawNothing) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 1);  // blue: what "untouched" looks like
  cairo_paint(cr);
  FontSet fonts(96);
  CairoCanvas canvas(cr, fonts);
  // One half-transparent black pixel, premultiplied, blue first.
  const std::uint8_t halfBlack[4] = {0, 0, 0, 128};
  // The view has width 0 but a valid pointer, height and stride, so the width alone has to stop
  // the drawing.
  canvas.Image(ImageView{halfBlack, 0, 1, 4}, Rect{0, 0, 4, 4});
  // Alpha 128 over white leaves 255 - 128 = 127 in each channel, which is 0x7F; the tolerance of 1
  // allows for rounding. Composed over the blue below it instead, red and green would be 0.
  canvas.Image(ImageView{halfBlack, 1, 1, 4}, Rect{4, 4, 4, 4});
  cairo_surface_flush(surface);
  auto pixel = [&](int x, int y) {
    const unsigned char* p =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface) + x * 4;
    // An RGB24 pixel lies in memory as blue, green, red on a little-endian machine, so the bytes
    // are swapped into red, green, blue order.
    return Pixel{p[2], p[1], p[0]};
  };
  EXPECT_TRUE(Near(pixel(1, 1), 0x0000FF)) << "a picture without width draws nothing";
  EXPECT_TRUE(Near(pixel(6, 6), 0x7F7F7F, 1)) << "half black over white is mid grey";
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

TEST(ShellTest, DialogsShowTheirThemeColoursAt96And144Dpi) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  for (const char* themeName : {"dark", "light"}) {
    for (int dpi : {96, 144}) {
      SCOPED_TRACE(std::string(themeName) + " at " + std::to_string(dpi));
      ApplyTheme(themeName);
      SetFontDpi(dpi);
      const Theme& theme = CurrentTheme();
      auto [ctx, cancel] = base::WithCancel(base::Context());
      ModalRunner runner;
      bool looked = false;
      // Consent blocks in its own loop and calls this hook with the dialog's window, so the checks
      // run while the dialog is open. The locals captured by reference outlive the hook because
      // Consent has not returned yet.
      runner.shown = [&, cancel = cancel](GtkWidget* window) {
        ASSERT_TRUE(SpinUntil([&] {
          return gtk_widget_get_mapped(window) &&
                 gdk_window_is_viewable(gtk_widget_get_window(window));
        }));
        const Rect accept = ScaleRect(Rect{180, 126, 120, 34}, dpi);
        // Being viewable does not mean being painted. This waits for the accept button's fill, so
        // that the shot below is not taken of an empty window.
        EXPECT_TRUE(WaitForPixel(window, accept.x + 2, accept.y + 2, theme.selection));
        Shot shot(window);
        ASSERT_TRUE(shot.ok());
        shot.Keep(std::string("consent-") + themeName + "-" + std::to_string(dpi) + ".png");
        EXPECT_EQ(shot.width(), Scale(460, dpi));
        EXPECT_EQ(shot.height(), Scale(186, dpi));
        EXPECT_TRUE(Near(shot.at(4, 4), theme.dialog));
        // The left edge at half height is the button's border, and two pixels in from the corner
        // is its fill. The refuse button is checked at the same two places with its own colours.
        EXPECT_TRUE(Near(shot.at(accept.x, accept.y + accept.h / 2), theme.accent));
        EXPECT_TRUE(Near(shot.at(accept.x + 2, accept.y + 2), theme.selection));
        const Rect refuse = ScaleRect(Rect{316, 126, 120, 34}, dpi);
        EXPECT_TRUE(Near(shot.at(refuse.x, refuse.y + refuse.h / 2), theme.border));
        EXPECT_TRUE(Near(shot.at(refuse.x + 2, refuse.y + 2), theme.card));
        // The question is drawn in DialogText somewhere in its box.
        const Rect label = ScaleRect(Rect{24, 22, 412, 70}, dpi);
        bool inked = false;
        for (int y = label.y; y < label.y + label.h && !inked; ++y) {
          for (int x = label.x; x < label.x + label.w && !inked; ++x) {
            // Smoothed strokes may not reach the full text colour in a single pixel, hence the
            // wide tolerance of 40. The first hit ends both loops.
            inked = Near(shot.at(x, y), theme.dialogText, 40);
          }
        }
        EXPECT_TRUE(inked);
        looked = true;
        // Cancelling the context ends the dialog without a button press, which is why Consent
        // below has to return false.
        cancel();
      };
      EXPECT_FALSE(Consent(runner, ctx, "连接请求", "设备 123456789 请求控制本机，是否允许？"));
      // Shows that the hook ran through to its end; a Consent that returned false without showing
      // the dialog would otherwise pass.
      EXPECT_TRUE(looked);
    }
  }
  // Theme and DPI are shared by the whole process, so both go back to what the other tests start
  // from.
  SetFontDpi(96);
  ApplyTheme("dark");
}

// Runs xdotool against the UI's display; true when it succeeded.
bool XDoTool(const std::string& args) {
  // DISPLAY is given in the command because HostOnItsOwnScreen points the process's own DISPLAY at
  // the host's screen. The arguments go through a shell, so text with spaces needs its own quotes.
  // UIDisplay must not be null here.
  const std::string command = "DISPLAY=" + UIDisplay()->display() + " xdotool " + args;
  return std::system(command.c_str()) == 0;
}

bool WaitShown(GtkWidget* window) {
  // Mapped is asked first: a widget that is not realized has no GdkWindow to ask about being
  // viewable.
  return SpinUntil([&] {
    return gtk_widget_get_mapped(window) && gdk_window_is_viewable(gtk_widget_get_window(window));
  });
}

TEST(ShellTest, PromptTakesTypedTextAndKeys) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  struct Case {
    const char* keys;
    std::optional<std::string> want;
  };
  // Return in the field accepts and Escape cancels. One Tab moves to the button that accepts and a
  // second Tab to the one that refuses, so these cases also fix the focus order.
  for (const Case& c : {Case{"Return", " 12 ab"}, Case{"Escape", std::nullopt},
                        Case{"Tab Tab Return", std::nullopt}, Case{"Tab Return", " 12 ab"}}) {
    SCOPED_TRACE(c.keys);
    ModalRunner runner;
    std::vector<std::string> validated;
    runner.shown = [&](GtkWidget* window) {
      ASSERT_TRUE(WaitShown(window));
      const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
      ASSERT_TRUE(XDoTool("windowfocus --sync " + std::to_string(xid)));
      // The X server has moved the focus by now, but GTK learns of it from an event, so its loop
      // has to run before keys are sent.
      SpinUntil([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }, 10s);
      // The call blocks this thread, so the typed keys wait in GTK's queue and are handled once
      // the hook has returned. The quotes keep the leading space, which the dialog must not trim.
      ASSERT_TRUE(XDoTool("type --delay 20 ' 12 ab'"));
      ASSERT_TRUE(XDoTool(std::string("key --delay 50 ") + c.keys));
    };
    auto text = PromptText(runner, "备注", "设备备注", "", false, [&](const std::string& t) {
      validated.push_back(t);
      // A default Error means no error, so the validator accepts whatever it is given.
      return base::Error();
    });
    EXPECT_EQ(text, c.want);
    if (c.want) {
      // Comparing the whole vector also checks that the validator ran exactly once for an accepted
      // text.
      EXPECT_EQ(validated, std::vector<std::string>{*c.want}) << "exactly as typed";
    }
  }
}

TEST(ShellTest, NestedDialogsDisableAndRestoreTheirOwnersInTurn) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(owner);
  ModalRunner outer(GTK_WINDOW(owner));
  bool checked = false;
  outer.shown = [&](GtkWidget* outerWindow) {
    EXPECT_FALSE(gtk_widget_get_sensitive(owner));
    EXPECT_EQ(ModalStack().size(), 1u);
    // The inner dialog is run from the outer one's hook, so its loop is nested inside the outer
    // loop, and its owner is the outer dialog's window.
    ModalRunner inner(GTK_WINDOW(outerWindow));
    inner.shown = [&](GtkWidget* innerWindow) {
      EXPECT_FALSE(gtk_widget_get_sensitive(owner));
      EXPECT_FALSE(gtk_widget_get_sensitive(outerWindow));
      EXPECT_EQ(ModalStack().size(), 2u);
      // gtk_window_close queues the close request for the loop, so the dialog ends after this hook
      // returns, as if its title bar button had been clicked.
      gtk_window_close(GTK_WINDOW(innerWindow));
    };
    // PromptText returns once the inner dialog is over, so the two checks after it see what its
    // end restored: the outer dialog is usable again while the first owner still waits.
    EXPECT_FALSE(PromptText(inner, "t", "l", "", false).has_value()) << "closed: not accepted";
    EXPECT_TRUE(gtk_widget_get_sensitive(outerWindow));
    EXPECT_FALSE(gtk_widget_get_sensitive(owner)) << "only the outer dialog's end enables it";
    checked = true;
    gtk_window_close(GTK_WINDOW(outerWindow));
  };
  EXPECT_FALSE(Consent(outer, base::Context(), "t", "q"));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(gtk_widget_get_sensitive(owner));
  EXPECT_TRUE(ModalStack().empty());

  // An owner that something else disabled stays disabled.
  gtk_widget_set_sensitive(owner, FALSE);
  // The runner has to put back the state it found, not simply enable the owner. Here the owner was
  // insensitive before the dialog opened.
  ModalRunner again(GTK_WINDOW(owner));
  again.shown = [](GtkWidget* w) { gtk_window_close(GTK_WINDOW(w)); };
  Consent(again, base::Context(), "t", "q");
  EXPECT_FALSE(gtk_widget_get_sensitive(owner));
  gtk_widget_destroy(owner);
}

TEST(ShellTest, QuittingEndsAnOpenDialogAndStillTheMainLoop) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  // The optional tells a dialog that was never answered from one answered with no: an empty value
  // is not equal to false.
  std::optional<bool> answer;
  // The closure runs inside RunMain below, so the dialog's loop is nested in the main loop. Quit
  // then has to end both: Consent returns false first, and RunMain returns the code 7 after it.
  Post([&] {
    ModalRunner runner;
    runner.shown = [](GtkWidget*) { Quit(7); };
    answer = Consent(runner, base::Context(), "t", "q");
  });
  EXPECT_EQ(RunMain(), 7);
  EXPECT_EQ(answer, false);
  // If the request stayed set, a dialog or main loop in a later test would end as soon as it
  // began.
  EXPECT_FALSE(QuitRequested()) << "the next main loop starts afresh";
}

// A host with the real capturer on its own X server, reached over loopback.
class HostOnItsOwnScreen {
 public:
  // Six digits, because RunRemoteWindow turns down a PIN of another form before it contacts the
  // host.
  static constexpr const char* kPIN = "246810";

  // On failure this returns false with the reason in why. The accessors screen and address
  // dereference members set here, so they may be used only after it returned true.
  bool Start(std::string* why) {
    screen_ = testutil::TestDisplay::Start(1920, 1080, why);
    if (!screen_) return false;
    auto api = rtc::NewLoopbackApi();
    if (!api.ok()) {
      *why = api.error().Message();
      return false;
    }
    // The controller gets these same options through options(), so both ends share one loopback
    // API object, which is how they find each other without a real network.
    opts_ = {[api = *api](rtc::options& o) {
      o.api = api;
      o.configuration = rtc::Configuration{};
    }};
    // The capturer opens the display that DISPLAY names when a session
    // starts; GTK has opened its own already.
    setenv("DISPLAY", screen_->name().c_str(), 1);
    const std::string display = screen_->name();
    // The peer manager is given factories. The capturer's takes no display and relies on DISPLAY,
    // while the injector's carries the display name in its own copy.
    auto peers = rtc::NewPeerManager(
        "123456789", [] { return capture::New(); }, [display] { return input::New(display); },
        opts_);
    if (!peers.ok()) {
      *why = peers.error().Message();
      return false;
    }
    peers_ = std::move(peers).value();
    // Stands in for the host's connection endpoint: a body that is not a JSON object or has the
    // wrong PIN gets 403, a failed offer gets 500, and a good one gets the answer's SDP. The
    // handler captures this, so the object must stay where it is while the server runs.
    server_ = std::make_unique<testutil::HTTPTestServer>([this](const testutil::TestRequest& r) {
      auto body = base::json::Parse(r.body);
      if (!body.ok() || !body->is_object() || (*body)["pin"] != kPIN) {
        return testutil::Reply(403, "{}");
      }
      auto answer = peers_->AcceptOffer((*body)["sdp"].get<std::string>());
      if (!answer.ok()) return testutil::Reply(500, "{}");
      return testutil::Reply(200, base::json::Write(base::json::Value{{"sdp", *answer}}));
    });
    return true;
  }
  ~HostOnItsOwnScreen() {
    // The server goes first because its handler uses peers_. The peers are closed next, while the
    // screen they capture still exists.
    server_.reset();
    if (peers_) (void)peers_->Close();
  }

  testutil::TestDisplay& screen() { return *screen_; }
  std::string address() const { return server_->base(); }
  const std::vector<rtc::Option>& options() const { return opts_; }

 private:
  // Declared first and therefore destroyed last, after the peers that read from it.
  std::unique_ptr<testutil::TestDisplay> screen_;
  std::vector<rtc::Option> opts_;
  std::unique_ptr<rtc::PeerManager> peers_;
  std::unique_ptr<testutil::HTTPTestServer> server_;
};

TEST(ShellTest, RemoteWindowShowsTheHostsScreen) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  HostOnItsOwnScreen host;
  std::string why;
  if (!host.Start(&why)) GTEST_SKIP() << why;
  // Four quarters and a centre block of clear colours, far apart.
  struct Block {
    int x, y, w, h;
    Color color;
  };
  const std::vector<Block> blocks = {
      {0, 0, 960, 540, 0x2D5F8B},     {960, 0, 960, 540, 0xE8E8E8},   {0, 540, 960, 540, 0x1E1E1E},
      {960, 540, 960, 540, 0x7FD27F}, {760, 390, 400, 300, 0xD04040},
  };
  // Filled in order, so the centre block, which is last, covers the inner corners of the four
  // quarters.
  for (const Block& b : blocks) host.screen().Fill(b.x, b.y, b.w, b.h, b.color);

  RemoteWindowOptions options;
  options.rtcOptions = host.options();
  bool compared = false;
  // Called while RunRemoteWindow is blocked in its loop, so the captured locals stay alive.
  // Closing the window at the end is what lets RunRemoteWindow return.
  options.opened = [&](GtkRemoteWindow& window) {
    // Wait for a picture on the screen, then compare it with the host's.
    ASSERT_TRUE(SpinUntil([&] {
      return window.Stats().stretches > 0 && gtk_widget_get_mapped(window.Widget()) &&
             !window.Model().Tabs().empty() && window.Model().Tabs()[0]->frameW == 1920;
    })) << "no picture";
    const Rect fit = window.Model().PictureFit();
    ASSERT_GT(fit.w, 0);
    // One eighth in is well inside the first quarter. The tolerance of 24 leaves room for small
    // changes on the way from the host, while the block colours differ by far more in at least one
    // channel.
    EXPECT_TRUE(WaitForPixel(window.Widget(), fit.x + fit.w / 8, fit.y + fit.h / 8, 0x2D5F8B, 24));
    Shot shot(window.Widget());
    ASSERT_TRUE(shot.ok());
    shot.Keep("remote-window.png");
    // Allocation and widget origin: the drawing area fills the window.
    auto toWindow = [&](int hx, int hy) {
      // Multiplying before dividing keeps the precision of integer arithmetic. The host's centre
      // (960, 540) lands at half the fitted width and height.
      return std::pair<int, int>{fit.x + hx * fit.w / 1920, fit.y + hy * fit.h / 1080};
    };
    for (const Block& b : {blocks[0], blocks[1], blocks[2], blocks[3]}) {
      // A point well inside the quarter, away from the centre block.
      auto [x, y] = toWindow(b.x + b.w / 4, b.y + b.h / 4);
      // For the last quarter the host point is (1200, 675). The centre block ends at x 1159, so
      // the point is clear of it although its y is within the block's rows.
      EXPECT_TRUE(Near(shot.at(x, y), b.color, 24)) << "at " << x << "," << y;
    }
    auto [cx, cy] = toWindow(960, 540);
    EXPECT_TRUE(Near(shot.at(cx, cy), 0xD04040, 24));
    // The picture's last row and column show the host's edge, not a seam.
    EXPECT_TRUE(Near(shot.at(fit.x + fit.w - 1, fit.y + fit.h - 1), 0x7FD27F, 24));
    EXPECT_TRUE(Near(shot.at(fit.x, fit.y), 0x2D5F8B, 24));
    // Outside the picture the window shows its own background.
    EXPECT_TRUE(Near(shot.at(fit.x + fit.w / 2, 40), CurrentTheme().sidebar));

    // A theme switch redraws every open window.
    ApplyTheme("light");
    // The redraw comes from the loop later than ApplyTheme, so the new colour is waited for before
    // the shot is taken.
    EXPECT_TRUE(WaitForPixel(window.Widget(), fit.x + fit.w / 2, 40, kLightTheme.sidebar));
    Shot light(window.Widget());
    ASSERT_TRUE(light.ok());
    light.Keep("remote-window-light.png");
    EXPECT_TRUE(Near(light.at(fit.x + fit.w / 2, 40), kLightTheme.sidebar));
    // The same column at y 10 is in the tab strip, which has a colour of its own, so both parts of
    // the window are seen to have changed.
    EXPECT_TRUE(Near(light.at(fit.x + fit.w / 2, 10), kLightTheme.remoteTab));
    EXPECT_EQ(TitlebarVariant(window.Widget()), "light");
    ApplyTheme("dark");
    // Read with no turn of the loop in between, so ApplyTheme must have set the variant by the
    // time it returns. The dark theme is also what later tests expect.
    EXPECT_EQ(TitlebarVariant(window.Widget()), "dark");
    compared = true;
    window.Close();
  };
  // The status is 0 when the window was opened and then closed; an error gives 1 with the reason
  // in why.
  const int status = RunRemoteWindow(host.address(), HostOnItsOwnScreen::kPIN, options, &why);
  EXPECT_EQ(status, 0) << why;
  EXPECT_TRUE(compared);
}

TEST(ShellTest, RemoteWindowRefusesBadPINsAndReportsAFailedConnection) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  // Answers 403 to whatever it gets and records the requests, so the test can tell a PIN refused
  // locally from one refused by the host.
  testutil::HTTPTestServer refusing([](const testutil::TestRequest&) {
    return testutil::Reply(403, R"({"error":"连接密码错误或已变更"})");
  });
  auto api = rtc::NewLoopbackApi();
  ASSERT_TRUE(api.ok());
  RemoteWindowOptions options;
  options.rtcOptions = {[api = *api](rtc::options& o) {
    o.api = api;
    o.configuration = rtc::Configuration{};
  }};
  std::string why;
  // Too short, right length with a letter, and too long: the check needs both the length and the
  // digits.
  for (const char* pin : {"12345", "12345a", "1234567"}) {
    EXPECT_EQ(RunRemoteWindow(refusing.base(), pin, options, &why), 1);
    EXPECT_EQ(why, "请输入 6 位数字连接密码");
  }
  EXPECT_TRUE(refusing.requests().empty()) << "nothing is sent with a malformed PIN";
  // The PIN is well formed here, so the failure comes from the target: a device number needs a
  // signalling server and the options name none.
  EXPECT_EQ(RunRemoteWindow("123456789", "123456", options, &why), 1);
  EXPECT_EQ(why, "请先设置信令服务器，或使用局域网 IP");

  // Cleared so that the text found below must come from this call and not from the one before.
  why.clear();
  EXPECT_EQ(RunRemoteWindow(refusing.base(), "123456", options, &why), 1);
  // Searched for and not compared whole, since the server's message may stand inside a longer one.
  EXPECT_NE(why.find("连接密码错误或已变更"), std::string::npos) << why;
  // Exactly one request also shows that a refusal is not tried again.
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST(ShellTest, ClicksAndTypingInTheWindowReachTheHost) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  HostOnItsOwnScreen host;
  std::string why;
  if (!host.Start(&why)) GTEST_SKIP() << why;
  // What the host's injector does lands in this window, which covers its screen.
  auto target = testutil::TestWindow::Open(host.screen().name());
  ASSERT_NE(target, nullptr);

  RemoteWindowOptions options;
  options.rtcOptions = host.options();
  bool checked = false;
  options.opened = [&](GtkRemoteWindow& window) {
    ASSERT_TRUE(SpinUntil([&] {
      return window.Stats().stretches > 0 && gtk_widget_get_mapped(window.Widget()) &&
             !window.Model().Tabs().empty() && window.Model().Tabs()[0]->frameW == 1920;
    })) << "no picture";
    const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(window.Widget()));
    ASSERT_TRUE(XDoTool("windowfocus --sync " + std::to_string(xid)));
    SpinUntil([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window.Widget())); }, 10s);
    // Throws away the events that came from opening the window, so that what is collected later
    // comes from the test's own input.
    target->Drain();

    std::vector<XEvent> presses, keys;
    std::atomic<bool> collected{false};
    // Collect blocks, while this thread has to keep GTK's loop running for the input to leave the
    // window. The collector writes the two vectors, and they are read only after join.
    std::thread collector([&] {
      presses = target->Collect(ButtonPress, 1);
      keys = target->Collect(KeyPress, 2);
      collected = true;
    });
    // The host's pixel (300, 700), through the picture's place in the window.
    const Rect fit = window.Model().PictureFit();
    // Maps first pixel to first and last to last, hence the minus ones. With a picture 960 wide,
    // 300 * 959 / 1919 is 149.9, so the click goes 150 pixels in from the left edge.
    const int wx = fit.x + static_cast<int>(std::lround(300.0 * (fit.w - 1) / 1919));
    const int wy = fit.y + static_cast<int>(std::lround(700.0 * (fit.h - 1) / 1079));
    EXPECT_TRUE(XDoTool("mousemove --window " + std::to_string(xid) + " " + std::to_string(wx) +
                        " " + std::to_string(wy) + " click 1"));
    EXPECT_TRUE(XDoTool("type --delay 30 ab"));
    // The clicks and keys sent above wait in GTK's queue; running the loop here passes them on to
    // the host.
    SpinUntil([&] { return collected.load(); });
    // Joined before the next ASSERT, which may leave the lambda: destroying a thread that is still
    // joinable would terminate the program.
    collector.join();
    ASSERT_EQ(presses.size(), 1u);
    // One window pixel covers about 1.7 host pixels.
    EXPECT_NEAR(presses[0].xbutton.x, 300, 2);
    EXPECT_NEAR(presses[0].xbutton.y, 700, 2);
    EXPECT_EQ(presses[0].xbutton.button, 1u);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(testutil::TestWindow::Typed(keys[0].xkey), static_cast<KeySym>(XK_a));
    EXPECT_EQ(testutil::TestWindow::Typed(keys[1].xkey), static_cast<KeySym>(XK_b));
    checked = true;
    window.Close();
  };
  EXPECT_EQ(RunRemoteWindow(host.address(), HostOnItsOwnScreen::kPIN, options, &why), 0) << why;
  EXPECT_TRUE(checked);
}

// A session that only has a picture, changed by the test tile by tile.
class PictureOnlySession final : public winui::testing::SilentRemoteSession {
 public:
  PictureOnlySession(int width, int height)
      : width_(width), height_(height), bgra_(static_cast<size_t>(width) * height * 4) {
    // The first picture is a change of the whole area, so numbering starts at 1 and changes_ has
    // one entry for each picture from the start.
    Change({0, 0, width, height});
  }
  // Gives the rectangle new pixels that differ from their neighbours, so
  // that any mistake in filtering shows.
  void Change(const rtc::CanvasRect& r) {
    // Raised before the pixels are made, because the number is mixed into them: changing the same
    // rectangle twice gives different pixels.
    ++seq_;
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) {
        std::uint32_t v = static_cast<std::uint32_t>(x * 7919 + y * 104729) ^ (seq_ * 2654435761u);
        // The shift and the multiplication spread the position over the low 24 bits, which become
        // the three colour bytes. The fourth byte is left at 0.
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        std::uint8_t* p = &bgra_[(static_cast<size_t>(y) * width_ + x) * 4];
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
      }
    }
    changes_.push_back(r);
  }
  // Nothing resets this, so from here on changes are reported as unknown and the reader has to
  // take the whole picture.
  void Forget() { forget_ = true; }

  void ReadFrameWithSeq(const FrameReader& read) const override {
    // Hands out the session's own buffer without a copy, and the next Change writes into that same
    // buffer.
    read(bgra_.data(), width_, height_, seq_);
  }
  void ReadFrameChanges(std::uint64_t sinceSeq, const ChangeReader& read) const override {
    // Number 0 stands for no picture held yet, and a number above seq_ was not made here; both
    // count as unknown.
    const bool known = !forget_ && sinceSeq >= 1 && sinceSeq <= seq_;
    std::span<const rtc::CanvasRect> changed;
    // With seq_ at 3 and sinceSeq at 1 this skips changes_[0] and gives the changes of pictures 2
    // and 3. With sinceSeq equal to seq_ the span is empty, which says that nothing changed.
    if (known) changed = std::span(changes_).subspan(static_cast<size_t>(sinceSeq));
    read(bgra_.data(), width_, height_, seq_, changed, !known);
  }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bgra_;
  std::uint64_t seq_ = 0;
  // changes_[n] is what picture n + 1 changed.
  std::vector<rtc::CanvasRect> changes_;
  bool forget_ = false;
};

// How many pixels of two surfaces of one size differ by more than tolerance
// in a channel.
int DifferingPixels(cairo_surface_t* a, cairo_surface_t* b, int tolerance) {
  // The size is taken from the first surface alone, so the second must be at least as large, and
  // both need 32-bit pixels. The strides are asked for separately, as they may differ.
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  int differ = 0;
  for (int y = 0; y < h; ++y) {
    const auto* ra = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(a) +
                                                            y * cairo_image_surface_get_stride(a));
    const auto* rb = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(b) +
                                                            y * cairo_image_surface_get_stride(b));
    for (int x = 0; x < w; ++x) {
      // Compares the three colour bytes and leaves out the top one, which holds no colour. The
      // break counts a pixel once even if several channels differ.
      for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((ra[x] >> shift) & 0xFF) -
                     static_cast<int>((rb[x] >> shift) & 0xFF)) > tolerance) {
          ++differ;
          break;
        }
      }
    }
  }
  return differ;
}

int RegionArea(const cairo_region_t* region) {
  int area = 0;
  // The rectangles of a cairo region do not overlap, so adding their areas counts no pixel twice.
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    area += r.width * r.height;
  }
  return area;
}

TEST(ScaledPictureTest, RescalingOnlyTheChangedTilesGivesTheWholeRescalesPixels) {
  struct Case {
    int width, height;  // on the screen, for a 640x360 picture
  };
  // Covers shrinking, enlarging, the picture's own size, and a width and height scaled by
  // different factors.
  for (const Case& c : {Case{387, 218}, Case{1000, 563}, Case{640, 360}, Case{641, 200}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    PictureOnlySession session(640, 360);
    ScaledPicture kept;
    // The first update has nothing to build on and scales the whole picture; the updates after it
    // can work from what is kept.
    ASSERT_TRUE(kept.Update(session, c.width, c.height, false));
    // Cells of an 8x6 grid, a tile at each edge and corner, and two frames'
    // worth at once.
    const std::vector<std::vector<rtc::CanvasRect>> frames = {
        {{80, 60, 80, 60}},
        {{0, 0, 80, 60}, {560, 300, 80, 60}},
        {{560, 0, 80, 60}, {0, 300, 80, 60}, {240, 120, 80, 60}, {320, 120, 80, 60}},
        {{1, 1, 3, 2}},
    };
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      // Several changes go by before one update, so the kept picture may be up to four numbers
      // behind and must take in all of them.
      for (const rtc::CanvasRect& r : frames[i]) session.Change(r);
      cairo_region_t* damage = cairo_region_create();
      ASSERT_TRUE(kept.Update(session, c.width, c.height, false, damage));
      EXPECT_TRUE(kept.Scaled());
      EXPECT_GT(RegionArea(damage), 0);
      // The largest frame changes four tiles of 80x60, which is 19200 of 230400 pixels or a
      // twelfth. The bound of one half leaves room for the margin that filtering adds around each
      // tile.
      EXPECT_LT(RegionArea(damage), c.width * c.height / 2) << "only what changed is rescaled";
      cairo_region_destroy(damage);
      ScaledPicture fresh;
      // A new object scales the same picture from nothing, and that is the reference for the
      // piecewise result.
      ASSERT_TRUE(fresh.Update(session, c.width, c.height, true));
      // Filtering steps through each rectangle in fixed point from its own
      // first pixel, so pixels on a rectangle's edge may round a level or
      // two differently from a whole rescale; stale or misplaced pixels
      // differ by far more.
      EXPECT_EQ(DifferingPixels(kept.Surface(), fresh.Surface(), 2), 0);
    }

    // Nothing new: nothing scaled, nothing damaged.
    cairo_region_t* damage = cairo_region_create();
    // The session's number has not moved since the last update, so the list of changes is known
    // and empty. Update still returns true, as the kept surface is valid.
    ASSERT_TRUE(kept.Update(session, c.width, c.height, false, damage));
    EXPECT_FALSE(kept.Scaled());
    EXPECT_TRUE(cairo_region_is_empty(damage));
    // Changes that are not known, another session's picture, or another
    // size on the screen: all of it.
    session.Change({0, 0, 10, 10});
    session.Forget();
    ASSERT_TRUE(kept.Update(session, c.width, c.height, false, damage));
    EXPECT_EQ(RegionArea(damage), c.width * c.height);
    cairo_region_destroy(damage);
    // Starts again from an empty region, so that the area of the update before cannot pass for
    // this one's.
    damage = cairo_region_create();
    ASSERT_TRUE(kept.Update(session, c.width, c.height, true, damage));
    EXPECT_EQ(RegionArea(damage), c.width * c.height);
    cairo_region_destroy(damage);
    damage = cairo_region_create();
    // One pixel narrower is enough: the kept surface no longer fits, and the damage covers the new
    // size.
    ASSERT_TRUE(kept.Update(session, c.width - 1, c.height, false, damage));
    EXPECT_EQ(RegionArea(damage), (c.width - 1) * c.height);
    cairo_region_destroy(damage);
  }
}

// A window manager on the UI's display for the length of a test: openbox,
// where it is installed (tools/dev.sh installs it).
class WindowManager {
 public:
  static std::unique_ptr<WindowManager> Start(std::string* why) {
    // Both programs are needed: one manages the windows, the other tells when it has begun to.
    if (std::system("command -v openbox >/dev/null && command -v xprop >/dev/null") != 0) {
      *why = "no openbox (or xprop) to manage windows";
      return nullptr;
    }
    const std::string display = UIDisplay()->display();
    const pid_t pid = fork();
    // The child silences its output, points DISPLAY at the UI's server and becomes the window
    // manager.
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      setenv("DISPLAY", display.c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      // Reached only if the program could not be executed. _exit leaves at once, without running
      // the exit handlers and flushing the buffers copied from the test program.
      _exit(127);
    }
    if (pid < 0) {
      *why = "fork failed";
      return nullptr;
    }
    auto manager = std::unique_ptr<WindowManager>(new WindowManager(pid));
    // Managing once it has announced itself on the root window.
    const std::string check =
        "DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q '#'";
    // The check succeeds when grep finds the # that xprop prints before a window id. It is
    // repeated until it does, the time is up, or the child turns out to have exited, which WNOHANG
    // reports without waiting.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::system(check.c_str()) != 0) {
      if (std::chrono::steady_clock::now() > end || waitpid(pid, nullptr, WNOHANG) == pid) {
        *why = "openbox did not start";
        manager->pid_ = -1;
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
    return manager;
  }
  ~WindowManager() {
    // A pid of 0 or -1 must not reach kill, where it would mean the whole process group or every
    // process that may be signalled.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits for the manager to be gone, so that it does not handle the windows of the next test,
    // and leaves no zombie behind.
    waitpid(pid_, nullptr, 0);
  }

 private:
  explicit WindowManager(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

bool IsFullscreen(GtkWidget* window) {
  // The state is what GDK last heard from the window manager, so it follows a key press only after
  // the loop has run. A window not realized yet counts as not full screen.
  GdkWindow* w = gtk_widget_get_window(window);
  return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

TEST(ShellTest, F11TogglesFullScreenWithTheHostsPictureLetterboxedAndNeverReachesTheHost) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  std::string why;
  std::unique_ptr<WindowManager> manager = WindowManager::Start(&why);
  if (!manager) GTEST_SKIP() << why;
  HostOnItsOwnScreen host;
  if (!host.Start(&why)) GTEST_SKIP() << why;
  // Quarters of clear colours, as far from each other as they can be.
  const Color quarters[2][2] = {{0x2D5F8B, 0xE8E8E8}, {0x1E1E1E, 0x7FD27F}};
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 2; ++col)
      host.screen().Fill(col * 960, row * 540, 960, 540, quarters[row][col]);
  }

  RemoteWindowOptions options;
  options.rtcOptions = host.options();
  bool checked = false;
  options.opened = [&](GtkRemoteWindow& window) {
    ASSERT_TRUE(SpinUntil([&] {
      return window.Stats().stretches > 0 && gtk_widget_get_mapped(window.Widget()) &&
             !window.Model().Tabs().empty() && window.Model().Tabs()[0]->frameW == 1920;
    })) << "no picture";
    const std::string xid = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window.Widget())));
    // Activation is a request to the window manager, so it works here, where one runs; the tests
    // without one set the focus directly.
    ASSERT_TRUE(XDoTool("windowactivate --sync " + xid));
    SpinUntil([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window.Widget())); }, 10s);

    // The window covers the 1600x1000 screen; below the tab strip and the
    // toolbar (68 pixels) the 1920x1080 picture fills the width, 900 high,
    // with equal bands of the background above and below it.
    ASSERT_TRUE(XDoTool("key F11"));
    // The state and the new layout can arrive in different turns of the loop, so both are waited
    // for. The height is 1600 * 1080 / 1920 = 900.
    ASSERT_TRUE(SpinUntil([&] {
      const Rect fit = window.Model().PictureFit();
      return IsFullscreen(window.Widget()) && fit.w == 1600 && fit.h == 900;
    })) << "not full screen";
    const Rect fit = window.Model().PictureFit();
    EXPECT_EQ(fit.x, 0);
    // Below the 68 pixels of strip and toolbar 932 are left; the picture takes 900, and half of
    // the other 32 is 16, so it starts at 68 + 16 = 84.
    EXPECT_EQ(fit.y, 84);
    const Color background = CurrentTheme().remoteBackground;
    ASSERT_TRUE(WaitForPixel(window.Widget(), 400, 84 + 225, quarters[0][0], 24));
    Shot shot(window.Widget());
    ASSERT_TRUE(shot.ok());
    shot.Keep("remote-window-fullscreen.png");
    EXPECT_EQ(shot.width(), 1600);
    EXPECT_EQ(shot.height(), 1000);
    for (int row = 0; row < 2; ++row) {
      for (int col = 0; col < 2; ++col) {
        // On the screen a quarter is 800x450, and its middle is 400 across and 225 down. The last
        // quarter's point is (1200, 759).
        const int x = col * 800 + 400, y = 84 + row * 450 + 225;
        EXPECT_TRUE(Near(shot.at(x, y), quarters[row][col], 24)) << "at " << x << "," << y;
      }
    }
    // The upper band is rows 68 to 83 and the lower one 984 to 999, so 83 and 984 are the rows
    // that touch the picture and 999 is the screen's last.
    for (int y : {70, 83, 984, 999}) {
      EXPECT_TRUE(Near(shot.at(800, y), background)) << "letterbox at y " << y;
    }
    EXPECT_TRUE(Near(shot.at(1599, 84 + 899), quarters[1][1], 24))
        << "the last pixel is the host's";

    // F11 again leaves full screen; neither press reaches the host, whose
    // first key is the letter typed after them.
    auto target = testutil::TestWindow::Open(host.screen().name());
    ASSERT_NE(target, nullptr);
    target->Drain();
    std::vector<XEvent> keys;
    std::atomic<bool> collected{false};
    std::thread collector([&] {
      // Asks for one key press, so an F11 that got through to the host would be collected in place
      // of the letter and fail the check below.
      keys = target->Collect(KeyPress, 1);
      collected = true;
    });
    EXPECT_TRUE(XDoTool("key F11"));
    // The letter is typed only after full screen has ended, so the second F11 has been handled by
    // then.
    EXPECT_TRUE(SpinUntil([&] { return !IsFullscreen(window.Widget()); })) << "still full screen";
    EXPECT_TRUE(XDoTool("type a"));
    SpinUntil([&] { return collected.load(); });
    collector.join();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(testutil::TestWindow::Typed(keys[0].xkey), static_cast<KeySym>(XK_a));
    // The window has to give up the screen's width too, not just the full screen flag.
    EXPECT_LT(gdk_window_get_width(gtk_widget_get_window(window.Widget())), 1600);
    checked = true;
    window.Close();
  };
  EXPECT_EQ(RunRemoteWindow(host.address(), HostOnItsOwnScreen::kPIN, options, &why), 0) << why;
  EXPECT_TRUE(checked);
}

// A host's clipboard text replaces this machine's only while the user works
// with it: the remote window focused (as the X server sees it) and after a
// key typed there; anything else is dropped.
TEST(ShellTest, HostClipboardReachesThisMachineOnlyAfterTypingInTheFocusedWindow) {
  if (!UIDisplay()) GTEST_SKIP() << "no X server for the UI";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "local", -1);
  auto local = [clipboard] {
    // Runs the loop while it waits for the clipboard's owner. The result is null when there is no
    // text, and otherwise belongs to the caller.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  };
  auto focus = [](GtkWidget* widget) {
    ASSERT_TRUE(WaitShown(widget));
    const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(widget));
    // The server refuses the focus until it has mapped the window itself.
    ASSERT_TRUE(SpinUntil(
        [&] { return XDoTool("windowfocus --sync " + std::to_string(xid) + " 2>/dev/null"); },
        10s));
  };

  // Made directly and not through RunRemoteWindow, so the loop turns only while the test waits,
  // and the test can act as the host through the callbacks.
  GtkRemoteWindow window;
  RemoteTab* tab = window.Model().AddTab("192.0.2.7", "", nullptr);
  rtc::ControllerCallbacks callbacks = window.Model().Callbacks(tab);
  window.Model().AttachSession(tab, std::make_unique<winui::testing::SilentRemoteSession>());
  // From a session's thread, as the real one calls; then waits until what
  // it posted has run.
  auto hostSends = [&](const std::string& text) {
    // A plain bool is enough, since it is set and read on this thread: the other thread only posts
    // the closure. Posted after the callback's own work, it runs after that work, and the wait
    // below keeps it alive until then.
    bool done = false;
    std::thread([&] {
      callbacks.OnClipboard(text);
      Post([&] { done = true; });
    }).join();
    EXPECT_TRUE(SpinUntil([&] { return done; }));
    return local();
  };

  focus(window.Widget());
  ASSERT_TRUE(SpinUntil([&] { return window.HasKeyboardFocus(); }, 10s));
  // The window has the focus here but no key has been typed in it, so focus alone must not let the
  // text through.
  EXPECT_EQ(hostSends("before typing"), "local");

  // Shift by itself counts as a key typed by the user, though it produces no text.
  ASSERT_TRUE(XDoTool("key shift"));
  ASSERT_TRUE(SpinUntil([&] { return tab->userInput; }, 10s));
  EXPECT_EQ(hostSends("after typing"), "after typing");

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(other);
  focus(other);
  ASSERT_TRUE(SpinUntil([&] { return !window.HasKeyboardFocus(); }, 10s));
  // The earlier key press still stands, so the lost focus is what drops this text; the clipboard
  // keeps what it got before.
  EXPECT_EQ(hostSends("while away"), "after typing");

  gtk_widget_destroy(other);
  window.Close();
  // Closing goes on after Close returns, so the test waits for its end before the window is
  // destroyed at the end of the scope.
  EXPECT_TRUE(window.Model().CloseDone().WaitFor(30s));
}

}  // namespace
}  // namespace velto::winui::gtk
