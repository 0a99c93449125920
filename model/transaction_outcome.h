// What the end of a transaction came to, and the number that a batch's answer gives for it (one
// per "endtransaction" in RESULT's "transactions", and its "value" when the end fails). Shared by
// the engines (a chained database learns it from the other server's answer), the engine front and
// the protocol server. Depends on nothing but the C++ library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nebix {

enum class TTransactionOutcome {
  kWritten,     // every change of it is stored
  kNotWritten,  // nothing of it is stored
  // The server cannot know: the batch that carried it left for the other server of a chained
  // database and no answer came. It may be stored whole; it is never stored in part.
  kUnknown,
  // The database has no transactions (file-folder, web): each change was stored or not on its
  // own, as its own answer said, and at least one of them failed; nothing was rolled back.
  kChangeByChange,
};

inline constexpr int32_t kTransactionWrittenCode = 0;
inline constexpr int32_t kTransactionNotWrittenCode = 4;
inline constexpr int32_t kTransactionUnknownCode = 5;
inline constexpr int32_t kTransactionChangeByChangeCode = 6;

inline int32_t TransactionOutcomeCode(TTransactionOutcome l_Outcome) {
  switch (l_Outcome) {
    case TTransactionOutcome::kWritten:
      return kTransactionWrittenCode;
    case TTransactionOutcome::kUnknown:
      return kTransactionUnknownCode;
    case TTransactionOutcome::kChangeByChange:
      return kTransactionChangeByChangeCode;
    case TTransactionOutcome::kNotWritten:
      break;
  }
  return kTransactionNotWrittenCode;
}

// The outcome a number of "transactions" stands for; none for a text that is no such number.
inline std::optional<TTransactionOutcome> TransactionOutcomeOfCode(std::u16string_view l_Code) {
  if (l_Code == u"0") return TTransactionOutcome::kWritten;
  if (l_Code == u"4") return TTransactionOutcome::kNotWritten;
  if (l_Code == u"5") return TTransactionOutcome::kUnknown;
  if (l_Code == u"6") return TTransactionOutcome::kChangeByChange;
  return std::nullopt;
}

}  // namespace nebix
