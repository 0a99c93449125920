// The terminal control window on ncursesw (see terminal_view.h). The screen is redrawn whole on
// every change; it is small. Depends on ncursesw, server/control/control_window.h, platform/operator_log.h.
#include "app/terminal_view.h"

#include <locale.h>
#include <ncursesw/curses.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/operator_log.h"

namespace nebix {
namespace {

constexpr size_t kMaxMessages = 2000;
constexpr char16_t kCloseText[] = u"Beenden";  // the closing key's text

enum ColourPair : short { kPairRed = 1, kPairGrey = 2, kPairNavy = 3, kPairKey = 4 };

std::wstring Wide(const String& l_Text) {
  std::wstring out;
  out.reserve(l_Text.size());
  for (size_t i = 0; i < l_Text.size(); ++i) {
    char32_t c = l_Text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < l_Text.size() && l_Text[i + 1] >= 0xDC00 &&
        l_Text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (l_Text[++i] - 0xDC00);
    // Control characters would move the cursor; show them as blanks.
    out.push_back(c < 0x20 || c == 0x7F ? L' ' : wchar_t(c));
  }
  return out;
}

// Writes the text at the row from the column, cut at the right edge.
void Put(int l_Row, int l_Column, const String& l_Text, attr_t l_Attributes = A_NORMAL) {
  if (l_Row < 0 || l_Row >= LINES || l_Column >= COLS) return;
  attron(l_Attributes);
  std::wstring w = Wide(l_Text);
  mvaddnwstr(l_Row, l_Column, w.c_str(), COLS - l_Column);
  attroff(l_Attributes);
}

attr_t Pair(short l_Pair) { return has_colors() ? COLOR_PAIR(l_Pair) : A_NORMAL; }

// The text a key's action is confirmed with; empty for actions that need no confirmation.
String ActionText(TControlAction l_Action, const TControlDisplay& l_Display) {
  switch (l_Action) {
    case TControlAction::SaveConnections:
      return l_Display.Button1;
    case TControlAction::LoadConnections:
      return l_Display.Button3;
    case TControlAction::AdminLogin:
      return l_Display.Button2;
    case TControlAction::Close:
      return kCloseText;
    default:
      return String();
  }
}

String ClockText() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[16];
  const size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return Utf8ToString(std::string(text, n));
}

}  // namespace

std::unique_ptr<TTerminalView> TTerminalView::Open() {
  // ncursesw writes non-ASCII text only under a UTF-8 character type; numbers are not touched.
  setlocale(LC_CTYPE, "C.UTF-8");
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) return nullptr;
  set_term(screen);
  std::unique_ptr<TTerminalView> view(new TTerminalView());
  view->screen_ = screen;
  cbreak();  // Ctrl-C still raises SIGINT, which closes the window through the signal pipe
  noecho();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    init_pair(kPairRed, COLOR_RED, -1);
    init_pair(kPairGrey, COLORS >= 16 ? 8 : COLOR_WHITE, -1);
    init_pair(kPairNavy, COLOR_BLUE, -1);
    init_pair(kPairKey, COLOR_BLACK, COLOR_WHITE);
  }
  platform::SetOperatorLogToStderr(false);
  return view;
}

TTerminalView::~TTerminalView() {
  if (screen_) {
    endwin();
    delscreen(static_cast<SCREEN*>(screen_));
  }
  platform::SetOperatorLogToStderr(true);
  // What the screen showed of the operator log goes to stderr now, so it is not lost with the screen.
  for (const String& text : messages_) {
    std::string line = StringToUtf8(text) + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  }
}

TControlAction TTerminalView::ReadInput() {
  const TControlAction action = KeyAction();
  const String text = ActionText(action, display_);
  if (!text.empty()) {
    // The buttons give no answer of their own; the line shows that the key was taken.
    last_action_ = ClockText() + u"  " + text;
    if (has_display_) Draw();
  }
  return action;
}

TControlAction TTerminalView::KeyAction() {
  const int key = getch();
  switch (key) {
    case ERR:
      return TControlAction::None;
    case 's':
    case 'S':
    case '1':
      return TControlAction::SaveConnections;
    case 'l':
    case 'L':
    case '2':
      return TControlAction::LoadConnections;
    case 'a':
    case 'A':
    case '3':
      return TControlAction::AdminLogin;
    case 'q':
    case 'Q':
    case KEY_F(10):
      return TControlAction::Close;
    case KEY_RESIZE:
    case 12:  // Ctrl-L
      return TControlAction::Redraw;
    default:
      return TControlAction::None;
  }
}

void TTerminalView::Show(const TControlDisplay& l_Display) {
  display_ = l_Display;
  has_display_ = true;
  Draw();
}

void TTerminalView::ShowOperatorMessage(const String& l_Text) {
  messages_.push_back(l_Text);
  while (messages_.size() > kMaxMessages) messages_.pop_front();
  if (has_display_) Draw();
}

void TTerminalView::Draw() {
  erase();
  const TControlDisplay& d = display_;
  int row = 0;
  Put(row, 1, d.PrgName, A_BOLD);
  Put(row++, 2 + int(Wide(d.PrgName).size()), d.PrgType, A_BOLD | Pair(kPairNavy));
  Put(row++, 1, d.PrgVersion);
  mvhline(row++, 0, ACS_HLINE, COLS);
  ++row;
  const attr_t counter = d.CounterColour == kCounterColourActive ? Pair(kPairRed) : Pair(kPairGrey);
  Put(row++, 3, d.ConnectionCount, counter | A_BOLD);
  Put(row++, 3, d.UserCount, counter | A_BOLD);
  Put(row++, 3, d.ConcurrentUserCount, counter | A_BOLD);
  ++row;
  mvhline(row++, 0, ACS_HLINE, COLS);
  const struct {
    const char16_t* key;
    String text;
  } buttons[] = {{u" S ", d.Button1}, {u" L ", d.Button3}, {u" A ", d.Button2}, {u" Q ", String(kCloseText)}};
  for (const auto& b : buttons) {
    Put(row, 1, b.key, Pair(kPairKey) | A_BOLD);
    Put(row++, 5, b.text);
  }
  Put(row++, 1, last_action_, A_DIM);
  mvhline(row++, 0, ACS_HLINE, COLS);
  Put(row++, 1, d.Label1);
  Put(row++, 1, d.Label2);
  Put(row++, 1, d.Listening);
  ++row;
  // The latest operator messages fill the rest of the screen.
  const int free_rows = LINES - row;
  if (free_rows > 0) {
    size_t first = messages_.size() > size_t(free_rows) ? messages_.size() - size_t(free_rows) : 0;
    for (size_t i = first; i < messages_.size(); ++i) Put(row++, 1, messages_[i], A_DIM);
  }
  refresh();
}

}  // namespace nebix
