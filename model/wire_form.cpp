// The protocol's wire form (see wire_form.h).
#include "model/wire_form.h"

#include <algorithm>
#include <bit>

#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/env.h"
#include "platform/operator_log.h"

namespace nebix {

std::unique_ptr<TXML> NewReplyDocument() {
  return TXML::Create(kReplyTitle, kReplyVersion, true, kReplyEncoding);
}

// ---------------------------------------------------------------------------------------------
// TBinObjectStream

namespace {

// The spool file is written in pieces of this size, not per string.
constexpr size_t kSpoolChunk = 1 << 20;
// Memory for the stream is asked of the budget in steps of this size.
constexpr int64_t kMemoryStep = 256 * 1024;

void PutI32(char* l_Out, int32_t l_Value) {
  const uint32_t v = static_cast<uint32_t>(l_Value);
  l_Out[0] = static_cast<char>(v & 0xFF);
  l_Out[1] = static_cast<char>((v >> 8) & 0xFF);
  l_Out[2] = static_cast<char>((v >> 16) & 0xFF);
  l_Out[3] = static_cast<char>((v >> 24) & 0xFF);
}

}  // namespace

TBinObjectStream::TBinObjectStream(int64_t l_SpoolLimit, TSpoolBudget* l_Budget)
    : limit_(l_SpoolLimit), budget_(l_Budget) {}

TBinObjectStream::~TBinObjectStream() {
  DropSpool();
  GiveMemory();
}

void TBinObjectStream::GiveMemory() {
  if (memory_held_ != 0 && budget_ != nullptr) budget_->HoldMemory(-memory_held_);
  memory_held_ = 0;
}

std::string TBinObjectStream::TakeMemory() {
  // What is taken is held until it has been sent, perhaps for long: the room the growth left over
  // goes back first (a copy has no more capacity than bytes).
  if (budget_ != nullptr && !spooled_ && memory_.capacity() - memory_.size() >= kMemoryStep) {
    std::string exact(memory_);
    memory_.swap(exact);
    const int64_t held =
        (static_cast<int64_t>(memory_.capacity()) + kMemoryStep - 1) / kMemoryStep * kMemoryStep;
    if (held < memory_held_) budget_->HoldMemory(held - memory_held_);
  }
  memory_held_ = 0;
  return std::move(memory_);
}

void TBinObjectStream::DropSpool() {
  spool_.reset();
  if (!spool_name_.empty()) {
    platform::Env::Default()->RemoveFile(StringToUtf8(spool_name_));
    spool_name_.clear();
  }
}

void TBinObjectStream::StartSpool() {
  spooled_ = true;
  spool_name_ =
      budget_ != nullptr ? Utf8ToString(budget_->NewFileName()) : UniqueTempFileName(kBinSpoolSuffix);
  if (spool_name_.empty()) {
    failed_ = true;
    platform::OperatorMessage("BIN-Strom: kein temporärer Ordner für die Spool-Datei");
    return;
  }
  platform::OpenOptions options;
  options.write = true;
  options.create = platform::FileCreate::kCreateNew;
  options.share = platform::FileShare::kAll;
  options.create_mode = 0600;
  spool_ = platform::Env::Default()->OpenFile(StringToUtf8(spool_name_), options);
  if (!spool_) {
    failed_ = true;
    platform::OperatorMessage("BIN-Strom: Spool-Datei nicht angelegt: " + StringToUtf8(spool_name_));
    spool_name_.clear();
    return;
  }
  // What was held in memory goes first; memory_ is the write buffer from now on, no larger than
  // one piece of the file.
  Flush();
  std::string().swap(memory_);
  GiveMemory();
}

bool TBinObjectStream::Flush() {
  if (!spool_ || memory_.empty()) return !failed_;
  if (budget_ != nullptr && !budget_->Take(static_cast<int64_t>(memory_.size()))) {
    failed_ = true;
    platform::OperatorMessage("BIN-Strom: die Spool-Datei darf nicht weiter wachsen: " +
                              StringToUtf8(spool_name_));
    memory_.clear();
    return false;
  }
  if (!spool_->WriteAt(spool_size_, memory_.data(), memory_.size())) {
    failed_ = true;
    platform::OperatorMessage("BIN-Strom: Schreiben der Spool-Datei fehlgeschlagen: " +
                              StringToUtf8(spool_name_));
    memory_.clear();
    return false;
  }
  spool_size_ += memory_.size();
  memory_.clear();
  return true;
}

void TBinObjectStream::Append(const void* l_Data, size_t l_Count) {
  if (!spooled_ && budget_ != nullptr && memory_.size() + l_Count > memory_.capacity()) {
    // What the string allocates is what counts: it grows by a quarter (not the library's doubling,
    // which would hold up to twice what is counted), in whole steps, and only once counted.
    const size_t want = memory_.size() + l_Count;
    const size_t grown = std::max(want, memory_.capacity() + memory_.capacity() / 4);
    const int64_t capacity =
        (static_cast<int64_t>(grown) + kMemoryStep - 1) / kMemoryStep * kMemoryStep;
    if (capacity <= memory_held_ || budget_->HoldMemory(capacity - memory_held_)) {
      memory_held_ = std::max(memory_held_, capacity);
      // A fresh string of that capacity: growing one in place may double it all the same.
      std::string grown;
      grown.reserve(static_cast<size_t>(capacity));
      grown.append(memory_);
      memory_.swap(grown);
    } else {
      StartSpool();
      if (failed_) return;
    }
  }
  memory_.append(static_cast<const char*>(l_Data), l_Count);
  if (spool_ && memory_.size() >= kSpoolChunk) Flush();
}

void TBinObjectStream::WriteBinMarker(int32_t l_Value) {
  if (failed_) return;
  char bytes[4];
  PutI32(bytes, l_Value);
  Append(bytes, 4);
  byte_count_ += 4;
}

void TBinObjectStream::WriteBinString(const String& l_Text) {
  if (failed_) return;
  const int64_t units = static_cast<int64_t>(l_Text.size());
  if (!spooled_ && byte_count_ + units > limit_) {
    StartSpool();
    if (failed_) return;
  }
  char count[4];
  PutI32(count, static_cast<int32_t>(units));
  Append(count, 4);
  if constexpr (std::endian::native == std::endian::little) {
    Append(l_Text.data(), l_Text.size() * 2);
  } else {
    std::string bytes(l_Text.size() * 2, '\0');
    for (size_t i = 0; i < l_Text.size(); ++i) {
      bytes[2 * i] = static_cast<char>(l_Text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(l_Text[i] >> 8);
    }
    Append(bytes.data(), bytes.size());
  }
  byte_count_ += 4 + 2 * units;
}

void TBinObjectStream::WriteBytes(std::string_view l_Bytes) {
  if (failed_ || l_Bytes.empty()) return;
  const int64_t count = static_cast<int64_t>(l_Bytes.size());
  if (!spooled_ && byte_count_ + count > limit_) {
    StartSpool();
    if (failed_) return;
  }
  Append(l_Bytes.data(), l_Bytes.size());
  byte_count_ += count;
}

bool TBinObjectStream::TakeSpool(std::shared_ptr<platform::File>& l_File, std::string& l_Name,
                                 uint64_t& l_Size) {
  if (failed_ || !spooled_ || !Flush()) {
    DropSpool();
    return false;
  }
  // Close the spool file and open it again for reading; its size must be what was written.
  spool_.reset();
  platform::OpenOptions options;
  options.write = false;
  options.create = platform::FileCreate::kMustExist;
  options.share = platform::FileShare::kAll;
  std::shared_ptr<platform::File> file =
      platform::Env::Default()->OpenFile(StringToUtf8(spool_name_), options);
  uint64_t size = 0;
  if (!file || !file->GetSize(&size) || size != static_cast<uint64_t>(byte_count_)) {
    platform::OperatorMessage("BIN-Strom: Spool-Datei lässt sich nicht zurücklesen: " +
                              StringToUtf8(spool_name_));
    file.reset();
    DropSpool();
    return false;
  }
  l_File = std::move(file);
  l_Name = StringToUtf8(spool_name_);
  l_Size = size;
  spool_name_.clear();
  return true;
}

// ---------------------------------------------------------------------------------------------
// TBinStreamReader

bool TBinStreamReader::ReadI32(int32_t& l_Value) {
  if (bytes_.size() - pos_ < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
  l_Value = static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                 uint32_t{p[3]} << 24);
  pos_ += 4;
  return true;
}

bool TBinStreamReader::ReadString(int32_t l_Units, String& l_Text) {
  if (l_Units < 0 || (bytes_.size() - pos_) / 2 < static_cast<size_t>(l_Units)) return false;
  l_Text.resize(static_cast<size_t>(l_Units));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
  for (size_t i = 0; i < l_Text.size(); ++i) {
    l_Text[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  }
  pos_ += 2 * static_cast<size_t>(l_Units);
  return true;
}

bool TBinStreamReader::Next(TBinObject& l_Object) {
  if (at_end_ || failed_) return false;
  l_Object.TypeName.clear();
  l_Object.Fields.clear();
  int32_t marker = 0;
  if (!ReadI32(marker) || (marker != kBinObjectMarker && marker != kBinStreamEnd)) {
    failed_ = true;
    return false;
  }
  if (marker == kBinStreamEnd) {
    at_end_ = true;
    return false;
  }
  int32_t units = 0;
  if (!ReadI32(units) || !ReadString(units, l_Object.TypeName)) {
    failed_ = true;
    return false;
  }
  // Field names are never empty, so a count of 0 is the object's end marker.
  while (true) {
    if (!ReadI32(units)) break;
    if (units == kBinObjectEnd) return true;
    String name, value;
    int32_t value_units = 0;
    if (!ReadString(units, name) || !ReadI32(value_units) || !ReadString(value_units, value)) break;
    l_Object.Fields.emplace_back(std::move(name), std::move(value));
  }
  failed_ = true;
  return false;
}

}  // namespace nebix
