// Planned-step texts kept for re-delivery answers, stored so that consecutive texts share
// their common bytes. A step that carries the rendered context repeats almost all of the
// previous such step's text (the same history, one turn longer), so each text is held as
// pieces of immutable shared buffers. The long runs its writer copied whole out of kept
// buffers (the turns' contents, the written runs of the candidate's long lists) are held by
// reference to those very buffers; the bytes
// between them are cut into chunks, a chunk equal to one of the previous text's chunks is
// the same buffer, and only the chunks that changed take new memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/splice.hpp"

namespace kernel::txn {

// A text held as a sequence of shared immutable chunks. Two texts compare equal when
// their bytes are equal, however they are chunked.
class SharedText {
 public:
  SharedText() = default;
  // One chunk holding `text`.
  SharedText(std::string text);
  SharedText(const char* text) : SharedText(std::string(text)) {}

  std::size_t size() const { return size_; }
  // The text's bytes, in one string.
  std::string str() const;

  bool operator==(const SharedText& other) const;

  // The bytes of this text held in the very buffers `other` holds them in.
  std::size_t bytes_shared_with(const SharedText& other) const;

 private:
  friend class PlanTextStore;
  // A run of the text's bytes: where they begin, sharing the ownership of their buffer,
  // and how many there are (a text's pieces are many, so they are kept small).
  struct Piece {
    std::shared_ptr<const char> data;
    std::uint32_t size = 0;
    std::string_view bytes() const { return {data.get(), size}; }
  };
  static Piece copy_of(std::string_view bytes);
  static Piece of(std::shared_ptr<const void> owner, std::string_view bytes) {
    return Piece{std::shared_ptr<const char>(std::move(owner), bytes.data()), static_cast<std::uint32_t>(bytes.size())};
  }

  // Each text of a long operation is thousands of pieces, nearly all the same as the text
  // kept before it, so the pieces are held in shared runs: a run equal to one of the
  // previous text's (the same buffers, in the same order) is that very run.
  using Run = std::vector<Piece>;
  template <class F>
  void for_each_piece(F&& f) const {
    for (const auto& run : runs_)
      for (const Piece& p : *run) f(p);
  }

  std::vector<std::shared_ptr<const Run>> runs_;
  std::size_t size_ = 0;
};

// The splices logged while a kept text was written, carried with the text until it is
// kept: a cache over the text, equal to any other.
struct KeptSplices {
  json::SpliceLog log;
  bool operator==(const KeptSplices&) const { return true; }
};

// Cuts texts into chunks at places chosen by their content alone (just after a closing
// brace, by a hash of the bytes around it), so an insertion or an edit changes only the
// chunks near it, and looks each chunk up among the chunks of the last large text kept.
// A chunk is reused only when its bytes are equal, so what is kept never depends on which
// chunks were found. The runs a splice log names are taken as they are, and only the bytes
// between them are cut. The store is a cache: it compares equal to any other store and a
// fresh one keeps the same texts, only less shared.
class PlanTextStore {
 public:
  // Texts shorter than this are kept in one chunk and leave the index alone.
  static constexpr std::size_t kChunkedFrom = 4096;
  // The shortest run worth holding by reference: shorter ones go with the bytes around
  // them into the chunks, which cost less than a piece each.
  static constexpr std::size_t kSpliceFrom = 512;

  // Keeps `text`. `splices`, when given, is the log its writer filled: each run it names
  // holds exactly the text's bytes at its place (the writer copied them from there).
  SharedText keep(std::string_view text, const json::SpliceLog* splices = nullptr);

  bool operator==(const PlanTextStore&) const { return true; }

 private:
  struct Slot {
    std::uint64_t fingerprint = 0;
    std::uint32_t chunk = 0;  // index into last_ + 1; 0 marks an empty slot
  };
  const SharedText::Piece* find(std::uint64_t fingerprint, std::string_view bytes) const;
  void index(std::vector<SharedText::Piece> chunks, const std::vector<std::uint64_t>& fingerprints);
  // Groups `pieces` into runs, each the last large text's equal run where it has one.
  std::vector<std::shared_ptr<const SharedText::Run>> runs_of(std::vector<SharedText::Piece> pieces);

  std::vector<SharedText::Piece> last_;  // the chunks of the last large text, for lookups
  std::vector<Slot> slots_;              // open addressing over last_, a power of two long
  // The runs of the last large text by a hash of their pieces' places and sizes.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const SharedText::Run>>> last_runs_;
};

}  // namespace kernel::txn
