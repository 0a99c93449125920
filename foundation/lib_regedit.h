// Named settings below one key of the HKEY_LOCAL_MACHINE root of the settings store
// (platform::SettingsStore::Default(), the one store RegReadInteger reads as well): texts, with
// typed forms for integers (decimal text) and Booleans ("J"/"N"), a default that can be written
// back when a value is missing, and one-call forms that open a key, read or write one value and
// close it again.
//
// Every object keeps its own open key, guarded by the object's mutex, so that objects used on
// different threads never see each other's key. The unit's shared instance (Instance()) may be
// called from any thread, but an OpenKey ... Close sequence on it is only meaningful on one thread
// at a time; other threads use the one-call forms (GetTextDirect, SetTextDirect), which open a key
// of their own for the call and leave the object's open key alone, or an object of their own.
//
// Value types: the store keeps no types, only texts. A value counts as a text value when its stored
// bytes are valid UTF-8 (everything written here is); any other stored value holds binary data of
// another type and cannot be read as text: reading it raises TRegeditError. A write the store
// refuses (the file cannot be written, a read-only key, a value name the store cannot hold: empty,
// with "=" or a line break, or starting with "[" or "#") raises TRegeditError as well. Opening failures
// answer false (the empty text for GetTextDirect). Depends on foundation/lib_base.h, foundation/lib_string.h
// and platform/settings_store.h.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include "foundation/lib_base.h"

namespace nebix {

// A read of a value of another type or a write the settings store refused.
class TRegeditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRegedit {
 public:
  TRegedit() = default;
  TRegedit(const TRegedit&) = delete;
  TRegedit& operator=(const TRegedit&) = delete;

  // Makes the unit's instance (once; the unit's start-up calls it). Any thread.
  static void Init();
  // The unit's instance, made by Init; lives until the program ends. Never null.
  static TRegedit* Instance();

  // Closes the key open now, then opens l_Key below HKEY_LOCAL_MACHINE: for reading and writing,
  // created when missing, when l_CanCreate is set; read-only otherwise (a missing key is then not
  // opened). Answers whether the key was opened; after false no key is open.
  bool OpenKey(const String& l_Key, bool l_CanCreate);
  // Closes the open key, if any.
  void Close();
  // True while a key is open.
  bool IsOpen() const;

  // The value's text when it exists in the open key; otherwise l_Vorgabe, first written as the
  // value when l_CanCreate is set. With no key open: l_Vorgabe, nothing written.
  String GetText(const String& l_Parameter, const String& l_Vorgabe, bool l_CanCreate);
  // GetText with the default in decimal, read as an integer (a text that is no integer gives 0).
  int32_t GetInt(const String& l_Parameter, int32_t l_Vorgabe, bool l_CanCreate);
  // GetText with the default as "J"/"N", true for the yes words of StrIsTrue.
  bool GetBoolean(const String& l_Parameter, bool l_Vorgabe, bool l_CanCreate);

  // Write the value into the open key; raise TRegeditError when no key is open, the key is
  // read-only or the store refuses the write.
  void SetText(const String& l_Parameter, const String& l_Wert);
  void SetInt(const String& l_Parameter, int32_t l_Wert);
  void SetBoolean(const String& l_Parameter, bool l_Wert);

  // Deletes the subkey l_Parameter below the open key, with its values and subkeys. False when no
  // key is open, the key is read-only, the name is empty, the subkey does not exist or the store
  // cannot be written.
  bool DeleteKey(const String& l_Parameter);

  // Opens l_Key (as OpenKey with l_CanCreate), reads as GetText and closes; the empty text, not
  // the default, when the key cannot be opened. The object's open key is not touched.
  String GetTextDirect(const String& l_Key, const String& l_Parameter, const String& l_Vorgabe,
                       bool l_CanCreate);
  // Opens l_Key for writing (created when missing), writes the text and closes; false when the key
  // could not be opened. The object's open key is not touched.
  bool SetTextDirect(const String& l_Key, const String& l_Parameter, const String& l_Wert);

 private:
  // One open key: its full store path ("HKEY_LOCAL_MACHINE\..."), and whether it may be written.
  struct OpenedKey {
    bool open = false;
    bool writable = false;
    std::string path;
  };
  static OpenedKey Open(const String& l_Key, bool l_CanCreate);
  static String Read(const OpenedKey& l_Key, const String& l_Parameter, const String& l_Vorgabe,
                     bool l_CanCreate);
  static void Write(const OpenedKey& l_Key, const String& l_Parameter, const String& l_Wert);

  mutable std::mutex mutex_;
  OpenedKey key_;  // guarded by mutex_
};

}  // namespace nebix
