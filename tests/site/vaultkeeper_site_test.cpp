// The shipped administration site: every template that the page hooks read exists and holds the
// chapters and placeholders they fill, item chapters sit inside the "templates" chapter that a built
// page drops, and no page pulls anything from outside. Reads the files of site/vaultkeeper directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// kSite is built from VELMORA_SOURCE_DIR, a macro that must be defined at compile time, so every
// check reads the files in the source tree under site/vaultkeeper.
const std::filesystem::path kSite =
    std::filesystem::path(VELMORA_SOURCE_DIR) / "site" / "vaultkeeper";

// A missing or unreadable file leaves the stream without a buffer, so Read returns an empty
// string; each test turns that into a failure with ASSERT_FALSE(text.empty()). Binary mode keeps
// the stored bytes and line endings unchanged.
std::string Read(const std::string& l_Relative) {
  std::ifstream in(kSite / l_Relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cast to unsigned char keeps bytes above 127, such as parts of UTF-8 letters, out of
// tolower's negative range. Lowering the whole file means "<ServerLogin>" matches "<serverlogin>",
// so every name in the cases below must be written in lower case.
std::string Lower(std::string l_Text) {
  for (char& c : l_Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l_Text;
}

// For each template, every listed chapter needs an opening tag and a later closing tag, and every
// placeholder must appear somewhere in the file.
TEST(VaultkeeperSite, TemplatesHoldTheirChaptersAndPlaceholders) {
  struct Case {
    const char* file;
    std::vector<std::string> chapters;
    std::vector<std::string> placeholders;
  };
  // An empty list checks only that the file exists and is not empty, as for "_impressum". The
  // "_password" entries are form field names matched as plain text rather than bracketed
  // placeholders.
  const Case cases[] = {
      {"index", {"serverlogin", "serverlogout"}, {}},
      {"frame", {"serverlogin", "serverlogout"}, {"[body]"}},
      {"_templates",
       {"stateitems", "statetitle", "stateitem", "stateitemwarning", "header_menu_right_login",
        "header_menu_top_login", "terminated"},
       {"[stateitems]", "[caption]", "[value]", "[warning]"}},
      {"_index", {"serveractive", "serverinactive"}, {"[$content_server]", "[$content_session]"}},
      {"_serversetup", {}, {"[intranet]", "[internet]", "[setuppath]", "[cloudpath]"}},
      {"_password", {}, {"whpasswordold", "whpasswordnew"}},
      {"_impressum", {}, {}},
      {"_certificates",
       {"templates", "certitems", "certitem"},
       {"[$content]", "[certitems]", "[id]", "[caption]", "[datecreate]", "[version]"}},
      {"_clouds",
       {"templates", "clouditems", "clouditem", "clouddelete"},
       {"[$content]", "[clouditems]", "[caption]", "[filename]", "[dateedit]", "[state]", "[clouddelete]"}},
      {"_users",
       {"templates", "cloudtitle", "useritems", "useritem", "nousers"},
       {"[$content]", "[cloudname]", "[useritems]", "[username]", "[computername]", "[clientfilepath]",
        "[logintime]", "[ccuser]", "[connectioncount]", "[usercount]", "[concurrentusercount]"}},
  };
  for (const Case& c : cases) {
    const std::string text = Lower(Read(std::string("templates/") + c.file + ".html"));
    ASSERT_FALSE(text.empty()) << c.file;
    for (const std::string& chapter : c.chapters) {
      // The closing tag is searched from the opening tag's position, so a closing tag that appears
      // only before it is not counted. When the opening tag is missing, open is npos and that
      // search finds nothing, so both expectations fail.
      const size_t open = text.find("<" + chapter + ">");
      EXPECT_NE(open, std::string::npos) << c.file << " <" << chapter << ">";
      EXPECT_NE(text.find("</" + chapter + ">", open), std::string::npos)
          << c.file << " </" << chapter << ">";
    }
    // Placeholders are matched as plain substrings anywhere in the lowered text.
    for (const std::string& placeholder : c.placeholders)
      EXPECT_NE(text.find(placeholder), std::string::npos) << c.file << " " << placeholder;
  }
}

TEST(VaultkeeperSite, ItemChaptersAreDroppedWithTheTemplatesChapterAndContentIsNot) {
  for (const char* file : {"_certificates", "_clouds", "_users"}) {
    const std::string text = Lower(Read(std::string("templates/") + file + ".html"));
    // The opening tag must come before the first closing tag; when the opening tag is missing,
    // open is npos, and the ASSERT fails before the position checks below can run on it.
    const size_t open = text.find("<templates>");
    const size_t close = text.find("</templates>");
    ASSERT_LT(open, close) << file;
    // A missing "[$content]" gives npos, which is never below open, so this also fails when the
    // placeholder is absent.
    EXPECT_LT(text.find("[$content]"), open) << file;  // the filled part survives
    // A second "<templates>" after the first would open a chapter that the page build might keep,
    // so only one is allowed.
    EXPECT_EQ(text.find("<templates>", open + 1), std::string::npos) << file;
  }
}

TEST(VaultkeeperSite, NothingIsLoadedFromOutside) {
  for (const char* file : {"templates/frame.html", "templates/index.html", "templates/_templates.html",
                           "templates/_index.html", "templates/_certificates.html", "templates/_clouds.html",
                           "templates/_users.html", "templates/_serversetup.html", "templates/_password.html",
                           "templates/_impressum.html", "styles/vaultkeeper.css", "scripts/vaultkeeper.js"}) {
    const std::string text = Lower(Read(file));
    ASSERT_FALSE(text.empty()) << file;
    // Covers absolute src and href links, CSS url() with http, protocol-relative "//" references
    // and any @import. Because the text is lowered, "HTTP" or "SRC=" written in capitals matches
    // as well.
    for (const char* outside : {"src=\"http", "href=\"http", "url(http", "@import", "src=\"//", "href=\"//"})
      EXPECT_EQ(text.find(outside), std::string::npos) << file << " " << outside;
  }
}

}  // namespace
