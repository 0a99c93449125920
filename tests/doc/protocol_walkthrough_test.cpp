// The walkthrough of doc/protocol.md, run as written: every "$ " line of its console blocks (with
// its "> " continuation lines) goes to one bash process against build/velmora-server on loopback,
// and what each command prints is compared with the lines shown below it ("..." stands for any
// text). So the document says what the server does. A section the document marks as one that
// starts anew (kStartsAnew) runs as a test of its own, after the helpers, against a server of its
// own, so that no test runs the whole walkthrough.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/server_harness.h"

namespace nebix {
namespace {

namespace fs = std::filesystem;
using testing::THarnessMode;
using testing::TServerHarness;

struct TShownCommand {
  std::string Text;
  std::vector<std::string> Output;
  size_t Piece = 0;     // the part of the walkthrough: 0, then one more after each kStartsAnew
  bool Helper = false;  // of the "Helpers" section, which every part runs first
};

// The line that marks a section whose commands need none of the sections before it but the helpers.
constexpr char kStartsAnew[] = "<!-- walkthrough: starts anew -->";

std::string ReadAll(const fs::path& l_Path) {
  std::ifstream in(l_Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& l_Text) {
  std::vector<std::string> lines;
  std::istringstream in(l_Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Blank(const std::string& l_Line) { return l_Line.find_first_not_of(" \t\r") == std::string::npos; }

std::string TrimRight(std::string l_Line) {
  while (!l_Line.empty() && (l_Line.back() == ' ' || l_Line.back() == '\r')) l_Line.pop_back();
  return l_Line;
}

// The commands of the document's console blocks with the output shown for each.
std::vector<TShownCommand> ShownCommands(const std::string& l_Document) {
  std::vector<TShownCommand> commands;
  bool in_console = false;
  bool in_block = false;
  size_t piece = 0;
  bool helpers = false;
  for (const std::string& line : Lines(l_Document)) {
    if (line.rfind("```", 0) == 0) {
      in_console = !in_block && line == "```console";
      in_block = !in_block;
    } else if (!in_console) {
      if (in_block) continue;
      if (TrimRight(line) == kStartsAnew) ++piece;
      if (line.rfind("#", 0) == 0) helpers = TrimRight(line) == "### Helpers";
      continue;
    } else if (line.rfind("$ ", 0) == 0) {
      commands.push_back({line.substr(2), {}, piece, helpers});
    } else if (!commands.empty() && (line.rfind("> ", 0) == 0 || line == ">")) {
      commands.back().Text += "\n" + (line.size() > 2 ? line.substr(2) : std::string());
    } else if (!commands.empty() && !Blank(line)) {
      commands.back().Output.push_back(TrimRight(line));
    }
  }
  return commands;
}

// A shown line against a printed one; each "..." in the shown line stands for any text.
bool LineMatches(const std::string& l_Shown, const std::string& l_Printed) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t dots; (dots = l_Shown.find("...", start)) != std::string::npos; start = dots + 3)
    pieces.push_back(l_Shown.substr(start, dots - start));
  pieces.push_back(l_Shown.substr(start));
  if (pieces.size() == 1) return l_Shown == l_Printed;
  if (l_Printed.rfind(pieces.front(), 0) != 0) return false;
  size_t at = pieces.front().size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    at = l_Printed.find(pieces[i], at);
    if (at == std::string::npos) return false;
    at += pieces[i].size();
  }
  const std::string& last = pieces.back();
  return l_Printed.size() >= at + last.size() &&
         l_Printed.compare(l_Printed.size() - last.size(), last.size(), last) == 0;
}

std::vector<TShownCommand> DocumentCommands() {
  return ShownCommands(ReadAll(fs::path(VELMORA_SOURCE_DIR) / "doc" / "protocol.md"));
}

// The parts of the walkthrough, by number.
std::vector<size_t> Pieces() {
  const std::vector<TShownCommand> commands = DocumentCommands();
  std::vector<size_t> pieces;
  for (size_t i = 0; i <= (commands.empty() ? 0 : commands.back().Piece); ++i) pieces.push_back(i);
  return pieces;
}

class ProtocolWalkthrough : public ::testing::TestWithParam<size_t> {};

TEST_P(ProtocolWalkthrough, RunsAsWrittenAgainstTheServer) {
  const std::vector<TShownCommand> all = DocumentCommands();
  ASSERT_GT(all.size(), 40u);
  std::vector<TShownCommand> commands;
  for (const TShownCommand& c : all)
    if (c.Piece == GetParam() || c.Helper) commands.push_back(c);

  TServerHarness server(THarnessMode::kBinary);
  ASSERT_TRUE(server.Start());
  const fs::path work = fs::path(server.RootFolder()).parent_path() / "walkthrough";
  fs::create_directories(work);
  {
    std::ofstream script(work / "walkthrough.sh", std::ios::binary);
    for (size_t i = 0; i < commands.size(); ++i)
      script << "printf '\\n@@@" << i << "\\n'\n" << commands[i].Text << "\n";
  }
  const std::string run = "cd '" + work.string() +
                          "' && BASE=http://127.0.0.1:" + std::to_string(server.Port()) +
                          " bash walkthrough.sh > out.txt 2> err.txt";
  ASSERT_NE(std::system(run.c_str()), -1);

  // The printed lines of each command, found by the markers between them.
  std::vector<std::vector<std::string>> printed(commands.size());
  long current = -1;
  for (const std::string& line : Lines(ReadAll(work / "out.txt"))) {
    if (line.rfind("@@@", 0) == 0) {
      current = std::strtol(line.c_str() + 3, nullptr, 10);
    } else if (current >= 0 && current < static_cast<long>(commands.size()) && !Blank(line)) {
      printed[current].push_back(TrimRight(line));
    }
  }
  const std::string errors = ReadAll(work / "err.txt");
  for (size_t i = 0; i < commands.size(); ++i) {
    const TShownCommand& c = commands[i];
    bool same = c.Output.size() == printed[i].size();
    for (size_t k = 0; same && k < c.Output.size(); ++k) same = LineMatches(c.Output[k], printed[i][k]);
    if (same) continue;
    std::string shown, got;
    for (const std::string& l : c.Output) shown += "  " + l + "\n";
    for (const std::string& l : printed[i]) got += "  " + l + "\n";
    ADD_FAILURE() << "$ " << c.Text << "\nshown:\n"
                  << shown << "printed:\n"
                  << got << "stderr so far:\n"
                  << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, ProtocolWalkthrough, ::testing::ValuesIn(Pieces()));

}  // namespace
}  // namespace nebix
