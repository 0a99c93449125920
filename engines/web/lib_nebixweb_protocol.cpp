// The script protocol of the web engine: the request and reply escapes, the quote escape for
// literals, identifier quoting, the statement fields of a request, the readers of the status
// block and the data section, the connection (from a connection file), and the two server-level
// requests that list the databases and test whether one exists.
// Depends on lib_nebixweb.h, foundation/ (texts, text files, HTTP transfers), model/ (the time
// bound) and platform/ (settings, the wall clock, the operator log).
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engines/web/lib_nebixweb.h"
#include "foundation/lib_debuglog.h"
#include "foundation/lib_http.h"
#include "foundation/lib_string.h"
#include "model/query_limit.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/settings_store.h"

namespace nebix::web {

namespace {

// The failure last logged per script address, and per address, database and user for the script's
// refusals (a refused login concerns one connection's user, so another database that the same script
// serves does not end it); a request that fails as the one before logs nothing.
// What was logged last per connection, until it answers again.
platform::TFaultLines g_PeerLines;

// The value of one field of a request ("" when absent).
String RequestField(const String& l_Request, const String& l_Name) {
  const String key = l_Name + u"=";
  size_t at = l_Request.rfind(u"&" + key);
  at = at == String::npos ? (l_Request.compare(0, key.size(), key) == 0 ? 0 : String::npos) : at + 1;
  if (at == String::npos) return String();
  const size_t from = at + key.size();
  const size_t end = l_Request.find(u'&', from);
  return l_Request.substr(from, end == String::npos ? String::npos : end - from);
}

// Logs the script's failure (l_Cause) or, with an empty cause, that it answers again after one. The
// state is kept per connection file, database and user (a wrong password of one file is no failure
// of another behind the same script), and each line names the connection file.
void NotePeer(const String& l_Url, std::string l_Cause, const String& l_Request, const String& l_File) {
  if (l_Cause.empty() && g_PeerLines.Count() == 0) return;
  const std::string url = UrlForLog(l_Url);
  const std::string file = StringToUtf8(l_File.substr(l_File.find_last_of(u"/\\") + 1));
  const std::string connection = file + '\n' + url + '\n' + StringToUtf8(RequestField(l_Request, u"whdb")) +
                                 '\n' + StringToUtf8(RequestField(l_Request, u"whuser"));
  // A script that repeats its request in a message would repeat the password with it.
  if (!l_Cause.empty()) {
    const String secret = RequestField(l_Request, u"whpassword");
    for (const std::string& form : {StringToUtf8(secret), StringToUtf8(DecodeUrlParam(secret))}) {
      if (form.empty()) continue;
      for (size_t at = l_Cause.find(form); at != std::string::npos; at = l_Cause.find(form))
        l_Cause.replace(at, form.size(), "***");
    }
  }
  const std::string head = "Web-Datenbank" + (file.empty() ? std::string() : " " + file) + ": " + url;
  // Answered: its address is reached, and this connection's login works.
  if (l_Cause.empty())
    g_PeerLines.Cleared(connection, head + " antwortet wieder.");
  else
    g_PeerLines.Failed(connection, l_Cause, head + " ist nicht erreichbar: " + l_Cause);
}

// The status block: after the first "[BEGIN]" (from the start when none) up to the first "[END]"
// after it, both found ignoring case.
String StatusBlock(const String& l_Reply) {
  const String upper = UpperCaseAscii(l_Reply);
  size_t from = upper.find(u"[BEGIN]");
  from = from == String::npos ? 0 : from + 7;
  const size_t to = upper.find(u"[END]", from);
  return l_Reply.substr(from, to == String::npos ? String::npos : to - from);
}

// The value of the first "name=value" line of l_Lines whose name matches ignoring case.
bool FindLineValue(const TStringList& l_Lines, const String& l_Name, String& l_Value) {
  const String key = UpperCase(l_Name);
  for (const String& line : l_Lines) {
    const size_t eq = line.find(u'=');
    if (eq == String::npos) continue;
    if (UpperCase(line.substr(0, eq)) == key) {
      l_Value = line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

String LoadCheckValue() {
  const std::optional<std::string> value =
      platform::SettingsStore::Default().GetValue(kWebSettingsKey, "CheckValue");
  if (value) {
    const String text = Utf8ToString(*value);
    if (text.size() == 4 && ContainsOnlyChars(text, u"0123456789")) return text;
    DebugWarning(u"WebCheckValue", u"setting ignored: the check value has four digits", 3);
  }
  return u"5179";
}

String LowerExtension(const String& l_FileName) {
  const size_t dot = l_FileName.rfind(u'.');
  const size_t slash = l_FileName.rfind(u'/');
  if (dot == String::npos || (slash != String::npos && dot < slash)) return String();
  return LowerCase(l_FileName.substr(dot));
}

}  // namespace

const String& WebCheckValue() {
  static const String value = LoadCheckValue();
  return value;
}

String WebEscape(const String& l_Text) {
  String s = StrReplaceAll(l_Text, u"#", u"#24", true);
  s = StrReplaceAll(s, u"&", u"#26", true);
  s = StrReplaceAll(s, u"%", u"#25", true);
  s = StrReplaceAll(s, u"+", u"#2B", true);
  s = StrReplaceAll(s, u"\n", u"#0A", true);
  return StrReplaceAll(s, u"\r", u"#0D", true);
}

String WebUnescape(const String& l_Text) {
  if (l_Text.find(u'#') == String::npos) return l_Text;
  String s = StrReplaceAll(l_Text, u"#3B", u";", true);
  s = StrReplaceAll(s, u"#00", String(1, u'\0'), true);
  s = StrReplaceAll(s, u"#0A", u"\n", true);
  s = StrReplaceAll(s, u"#0D", u"\r", true);
  s = StrReplaceAll(s, u"#2B", u"+", true);
  return StrReplaceAll(s, u"#24", u"#", true);
}

String SqlQuoteEscape(const String& l_Text) {
  String out;
  out.reserve(l_Text.size());
  for (const char16_t c : l_Text) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}

String QuoteIdentifier(const String& l_Name) {
  return u"`" + StrReplaceAll(l_Name, u"`", u"``", true) + u"`";
}

String EncodeConnectionField(const String& l_Text) { return EncodeUrlParam(l_Text, false); }

String SqlParams(const TStringList& l_Statements) {
  const auto split = [](const String& l_Entry, String& l_Table, String& l_Sql) {
    const size_t eq = l_Entry.find(u'=');
    l_Table = eq == String::npos ? l_Entry : l_Entry.substr(0, eq);
    l_Sql = eq == String::npos ? String() : l_Entry.substr(eq + 1);
  };
  String table;
  String sql;
  if (l_Statements.size() == 1) {
    split(l_Statements[0], table, sql);
    return u"&whsql=" + sql + u"&whsqltable=" + table;
  }
  String out = u"&whsqlcount=" + IntToStrSafe(static_cast<int64_t>(l_Statements.size()));
  for (size_t i = 0; i < l_Statements.size(); ++i) {
    split(l_Statements[i], table, sql);
    const String n = IntToStrSafe(static_cast<int64_t>(i + 1));
    out += u"&whsql" + n + u"=" + sql + u"&whsqltable" + n + u"=" + table;
  }
  return out;
}

String ReplyResult(const String& l_Reply) {
  if (l_Reply.find(u"[BEGIN]") == String::npos && l_Reply.find(u"[END]") == String::npos) {
    return IntToStrSafe(kWebNoReply);
  }
  String value;
  FindLineValue(SplitLines(StatusBlock(l_Reply)), u"Result", value);
  return value;
}

bool ReplyOk(const String& l_Reply) { return ReplyCode(l_Reply) >= 0; }

int32_t ReplyCode(const String& l_Reply) { return StrToIntSafe(Trim(ReplyResult(l_Reply))); }

String ReplyValue(const String& l_Reply, const String& l_Name) {
  String value;
  FindLineValue(SplitLines(StatusBlock(l_Reply)), l_Name, value);
  return value;
}

String ReplyData(const String& l_Reply) {
  const size_t from = l_Reply.find(u"[DATA]");
  if (from == String::npos) return String();
  size_t start = from + 6;
  const size_t to = l_Reply.find(u"[END]", start);
  String data = l_Reply.substr(start, to == String::npos ? String::npos : to - start);
  if (data.compare(0, 2, u"\r\n") == 0) data.erase(0, 2);
  return data;
}

void ParseConnection(const String& l_Connection, String& l_Database, String& l_User, String& l_Password,
                     String& l_Host) {
  if (LowerExtension(l_Connection) != kWebExtension) {
    l_Database = l_Connection;
    return;
  }
  const TStringList lines = SplitLines(LoadTextFile(l_Connection));
  String value;
  l_Database = FindLineValue(lines, u"Database", value) ? value : String();
  if (l_User.empty() && FindLineValue(lines, u"UserName", value)) l_User = value;
  l_Host = FindLineValue(lines, u"Host", value) ? value : String();
  if (FindLineValue(lines, u"Port", value) && !value.empty()) l_Host += u":" + value;
  if (FindLineValue(lines, u"Service", value) && !value.empty()) {
    if (!l_Host.empty() && l_Host.back() != u'\\') l_Host += u"\\";
    l_Host += value;
    l_Host = StrReplaceAll(l_Host, u"\\", u"/", true);
  }
  if (l_Password.empty() && FindLineValue(lines, u"Password", value)) l_Password = value;
}

int64_t WebReplyBoundBytes() {
  return platform::SettingsStore::Default().GetPositive(kQueryLimitSettingsKey, kMaxWebReplySettingsName,
                                                        kDefaultMaxWebReplyBytes);
}

namespace {

// The transfer of WebTransmit, with what went wrong with it in l_Failure; l_Sent false when the
// running command's deadline had passed already, so nothing was sent.
String WebTransmitOnce(const String& l_Request, const String& l_Url, int64_t l_TimeLimitMs,
                       std::string& l_Failure, bool& l_Sent) {
  l_Sent = true;
  const int64_t end = StatementDeadlineMs(l_TimeLimitMs);
  if (end <= 0) return TransmitDirectEx(l_Request, l_Url, u"&", 0, WebReplyBoundBytes(), &l_Failure);
  // Every request of one command shares the command's deadline: past it nothing more is sent, so a
  // command of many requests ends within its bound and the wait for one reply.
  const int64_t limit = end - platform::Env::Default()->SteadyMillis();
  if (limit <= 0) {
    l_Sent = false;
    return String();
  }
  // The script bounds its statements itself (whtimelimit, before the closing whcheck) and starts
  // none after the deadline (Unix time, the script's clock), and the wait here ends later: nothing
  // of the request is written after a failure answer. Whether it was written before cannot be told
  // (a reply held up on its way may carry a commit).
  const int64_t seconds = (limit + 999) / 1000;
  const int64_t deadline = platform::Env::Default()->WallClockNanos() / 1000000 + limit;
  const String millis = IntToStrSafe(1000 + deadline % 1000);
  String request = l_Request;
  const size_t check = UpperCaseAscii(request).rfind(u"&WHCHECK=");
  const String field = u"&whtimelimit=" + IntToStrSafe(seconds) + u"&whdeadline=" +
                       IntToStrSafe(deadline / 1000) + u"." + millis.substr(1);
  if (check == String::npos) {
    request += field;
  } else {
    request.insert(check, field);
  }
  return TransmitDirectEx(request, l_Url, u"&", seconds * 1000 + kWebScriptMarginMs, WebReplyBoundBytes(),
                          &l_Failure);
}

}  // namespace

String WebTransmit(const String& l_Request, const String& l_Url, int64_t l_TimeLimitMs,
                   const String& l_File) {
  std::string failure;
  bool sent = true;
  const String reply = WebTransmitOnce(l_Request, l_Url, l_TimeLimitMs, failure, sent);
  if (!sent) return reply;
  // What the script answers to the statements of a client is no failure of the peer; a refused
  // list of databases or tables is (it names no statement: the login or the database server), and
  // so is a refused connection to the database server or a check value the script does not know,
  // whatever the request.
  const int32_t code = ReplyCode(reply);
  if (failure.empty() && code == kWebNoReply) failure = "keine Antwort des Skripts";
  bool refusal = false;
  if (failure.empty() && code < 0) {
    const String command = RequestField(l_Request, u"whcommand");
    refusal = code == kWebNoDatabaseServer || code == kWebUnknownClient || command == u"listdbs" ||
              command == u"liststruc";
    if (refusal)
      failure = "Result=" + std::to_string(code) + " " + StringToUtf8(ReplyValue(reply, u"Message"));
  }
  if (!failure.empty() || code >= 0) NotePeer(l_Url, failure, l_Request, l_File);
  return reply;
}

String ListDatabases(const String& l_User, const String& l_Password, const String& l_Host,
                     const String& l_File) {
  const String reply =
      WebTransmit(u"whcommand=listdbs&whuser=" + EncodeConnectionField(l_User) + u"&whpassword=" +
                      EncodeConnectionField(l_Password) + u"&whcheck=" + WebCheckValue(),
                  l_Host, QueryTimeLimitMs(), l_File);
  if (!ReplyOk(reply)) return String();
  const size_t from = reply.find(u"[DATA]");
  if (from == String::npos) return String();
  const size_t to = reply.find(u"[END", from + 6);
  String data = reply.substr(from + 6, to == String::npos ? String::npos : to - from - 6);
  data = StrReplaceAll(data, u"\r\n", u"\n", true);
  return StrReplaceAll(data, u"\n", u"\r\n", true);
}

bool DatabaseExists(const String& l_Connection, const String& l_User, const String& l_Password,
                    const String& l_Host) {
  String database;
  String user = l_User;
  String password = l_Password;
  String host = l_Host;
  ParseConnection(l_Connection, database, user, password, host);
  // No database has an empty name (the list's leading line break is no entry).
  if (database.empty()) return false;
  const String wanted = UpperCase(database);
  for (const String& line : SplitLines(ListDatabases(user, password, host, l_Connection))) {
    if (UpperCase(line) == wanted) return true;
  }
  return false;
}

}  // namespace nebix::web
