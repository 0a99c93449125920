// Benchmarks of the foundation codecs on the command path: parsing and writing a command
// document, URL-safe Base64 of large texts and the XML value escaping. The sized benchmarks
// report their complexity so that a quadratic slip shows as a wrong big-O fit.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "foundation/lib_xml.h"

namespace nebix {
namespace {

// A text of l_Size characters mixing ASCII, Latin-1 letters and characters the escaping touches.
String MixedText(size_t l_Size) {
  // The pattern mixes plain ASCII, Latin-1 letters, wider characters, quotes, an ampersand and
  // control characters, so every copy reaches each branch of the escaping and the encoding.
  static const String pattern = u"Velmora \u00E4\u00F6\u00FC & \"quoted\" 'x' line\r\nnext\t\u20AC \u03A9 ";
  String text;
  // Reserving the final size up front keeps the appends from reallocating, so building a
  // ten-million-character input stays linear.
  text.reserve(l_Size);
  while (text.size() < l_Size) text.append(pattern, 0, std::min(pattern.size(), l_Size - text.size()));
  return text;
}

String CommandDocument() {
  TXML xml(u"Vaultkeeper", u"1", true, u"base64");
  xml.AddNode(u"COMMAND");
  xml.ActiveNode->SetText(u"command", u"getobjects");
  // Attributes 1 to 18. The largest value is 18 * 1234567 = 22,222,206, well inside int32.
  for (int i = 1; i < 19; ++i) {
    xml.ActiveNode->SetText(u"attribute" + IntToStrSafe(i), u"value \u00E4 & " + IntToStrSafe(i * 1234567));
  }
  xml.ActiveNode->SetText(u"dbconnection", u"123456-20190816-0001");
  return xml.AsText(false, false);
}

void BM_XmlParseCommand(benchmark::State& state) {
  const String text = CommandDocument();
  for (auto _ : state) {
    // Each iteration parses the whole text again. Reading attribute7 back keeps the parse result
    // in use.
    auto xml = TXML::Create(text, 0);
    benchmark::DoNotOptimize(xml->GetNodeText(u"COMMAND", u"attribute7", u""));
  }
  // String holds 16-bit units, so the byte count is twice the unit count.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() * 2));
}
BENCHMARK(BM_XmlParseCommand);

void BM_XmlBuildAndAsTextCommand(benchmark::State& state) {
  // Building the nodes and writing the text are timed together. BM_XmlAsTextCommand times the
  // writing alone.
  for (auto _ : state) benchmark::DoNotOptimize(CommandDocument());
}
BENCHMARK(BM_XmlBuildAndAsTextCommand);

void BM_XmlAsTextCommand(benchmark::State& state) {
  // The document is parsed once, outside the loop, so only AsText is timed.
  auto xml = TXML::Create(CommandDocument(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(xml->AsText(false, false));
}
BENCHMARK(BM_XmlAsTextCommand);

void BM_SafeBase64Encode(benchmark::State& state) {
  const String text = MixedText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SafeBase64Encode(text));
  // Throughput is counted in input characters (range(0)), not in bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  // With oN the fit runs over 10,000, 100,000, 1,000,000 and 10,000,000 characters. A quadratic
  // cost would grow about a hundredfold per tenfold step and fit badly.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SafeBase64Encode)
    ->RangeMultiplier(10)
    ->Range(10'000, 10'000'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_SafeBase64Decode(benchmark::State& state) {
  // Decoding is timed on the encoded form of the same mixed text, so its work matches the encode
  // benchmark at each size.
  const String coded = SafeBase64Encode(MixedText(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(SafeBase64Decode(coded));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SafeBase64Decode)
    ->RangeMultiplier(10)
    ->Range(10'000, 10'000'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_EscapeXmlText(benchmark::State& state) {
  const String text = MixedText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EscapeXmlText(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
// RangeMultiplier 4 from 16,384 to 1 << 20 gives four sizes: 16,384, 65,536, 262,144 and
// 1,048,576.
BENCHMARK(BM_EscapeXmlText)
    ->RangeMultiplier(4)
    ->Range(16'384, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_UnescapeXmlText(benchmark::State& state) {
  // The text is escaped once, outside the loop. The escaped text is longer than range(0) because
  // entities replace single characters, yet throughput is counted against the unescaped size.
  const String escaped = EscapeXmlText(MixedText(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(UnescapeXmlText(escaped));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UnescapeXmlText)
    ->RangeMultiplier(4)
    ->Range(16'384, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nebix
