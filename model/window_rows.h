// Window rows: a window's placement as the "[TAB_FORM]" rows of a database keep it, one row per
// computer, user, program and window. The native engine and the front's generic form share the
// record, the row's fields and the fitting of a saved rectangle into the desktop; each keeps its
// own lookup of the row and its own default placement. Header only: the row is any record class
// with SetText, SetInt, GetInt. Depends on foundation/ (computer, user and program names).
#pragma once

#include <algorithm>
#include <cstdint>

#include "foundation/lib_base.h"
#include "foundation/lib_os.h"

namespace nebix {

inline constexpr char16_t kFormTable[] = u"[TAB_FORM]";

// A window's placement, with the desktop and work area it is fitted into when restored.
struct TForm {
  String Name;
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  bool Maximized = false;
  bool Sizeable = true;  // sizeable or borderless: a default size applies only to these
  int32_t DesktopWidth = 0;
  int32_t DesktopHeight = 0;
  int32_t WorkLeft = 0;
  int32_t WorkTop = 0;
  int32_t WorkRight = 0;
  int32_t WorkBottom = 0;
};

// Lowers the start edge towards 0 and then the extent until start + extent fits into l_Limit.
inline void FitInto(int32_t& l_Start, int32_t& l_Extent, int32_t l_Limit) {
  const int64_t excess = int64_t{l_Start} + l_Extent - l_Limit;
  if (excess > 0 && l_Start > 0) l_Start -= static_cast<int32_t>(std::min<int64_t>(excess, l_Start));
  if (int64_t{l_Start} + l_Extent > l_Limit) l_Extent = static_cast<int32_t>(int64_t{l_Limit} - l_Start);
}

// Writes the placement and the row's owner (this computer, user and program) into a row.
template <class TRow>
void WriteWindowRow(TRow& l_Row, const TForm& l_Form) {
  l_Row.SetText(u"ComputerName", GetLocalComputerName());
  l_Row.SetText(u"UserName", GetWindowsUserName());
  l_Row.SetText(u"ProgName", GetProgramName());
  l_Row.SetText(u"FormName", l_Form.Name);
  l_Row.SetText(u"Mode", l_Form.Maximized ? u"MAXIMIZED" : u"NORMAL");
  l_Row.SetInt(u"Left", l_Form.Left);
  l_Row.SetInt(u"Top", l_Form.Top);
  l_Row.SetInt(u"Width", l_Form.Width);
  l_Row.SetInt(u"Height", l_Form.Height);
}

// Takes the saved rectangle of a row that is not maximised, fitted into the desktop.
template <class TRow>
void ReadWindowRect(const TRow& l_Row, TForm& l_Form) {
  int32_t left = static_cast<int32_t>(l_Row.GetInt(u"Left", 0));
  int32_t top = static_cast<int32_t>(l_Row.GetInt(u"Top", 0));
  int32_t width = static_cast<int32_t>(l_Row.GetInt(u"Width", 0));
  int32_t height = static_cast<int32_t>(l_Row.GetInt(u"Height", 0));
  FitInto(left, width, l_Form.DesktopWidth);
  FitInto(top, height, l_Form.DesktopHeight);
  l_Form.Maximized = false;
  l_Form.Left = left;
  l_Form.Top = top;
  l_Form.Width = width;
  l_Form.Height = height;
}

}  // namespace nebix
