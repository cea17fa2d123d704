/*
 * Renders the library's error values as text and compares the static strings they carry. A
 * message() call from the header starts with an empty string and hands it to the family's fmt,
 * which visits the held alternative with one lambda per case and appends the pieces through a
 * Sink. ProverError passes a nested family the same string, so the sub-error's text comes out with
 * no prefix of its own. The stream operators go through message() too, and is_cancellation rests
 * on the same text comparison as the payloads' equality operators.
 */
#include "platform/prover_error.h"

#include <cstring>
#include <ostream>

namespace morvat {

namespace detail {

// Compares by content, because equal literals in two translation units need not share an address.
// A null pointer counts as empty text, so null equals "" but differs from "abcd".
bool static_text_equal(const char* a, const char* b) {
  // Settles the same literal, and two nulls, without reading any characters.
  if (a == b) return true;
  // std::strcmp has undefined behaviour on a null pointer, so a lone null is replaced before the
  // call.
  return std::strcmp(a ? a : "", b ? b : "") == 0;
}

}  // namespace detail

namespace {

// Merges the call operators of several lambdas into one overload set for std::visit. Without the
// using declaration a call would find operator() in several bases and be ambiguous. An alternative
// that no lambda accepts stops the build instead of rendering as nothing.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the bases from the braced lambdas, whose closure types have no name that could be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Appends a template in which each "{}" takes the next argument.
class Sink {
 public:
  // Keeps a reference to the caller's string, which must outlive the Sink. Each call appends at
  // once, so there is nothing to flush.
  explicit Sink(std::string& out) : out_(out) {}
  // Null adds nothing and the chain goes on, so a payload with a null text still renders its fixed
  // words.
  Sink& text(const char* s) {
    if (s) out_ += s;
    return *this;
  }
  // Writes plain decimal digits. The uint32_t fields widen to uint64_t on the way in, without
  // loss.
  Sink& num(uint64_t v) {
    out_ += std::to_string(v);
    return *this;
  }

 private:
  std::string& out_;
};

}  // namespace

void ParamError::fmt(std::string& sink) const {
  Sink s(sink);
  std::visit(Overloaded{
                 [&](const SecurityTooLow& e) {
                   s.text("Security too low (").text(e.label).text("): estimated ").num(e.estimated);
                   s.text(" bits, but ").num(e.required).text(" required");
                 },
                 [&](const NoMaskScalars&) { s.text("outer statement masks no scalars"); },
                 [&](const ZeroOuterQueries&) { s.text("outer_queries cannot be zero"); },
                 [&](const OuterDomain& e) {
                   // The length is a plain count and the cap an exponent: length 33554432 with cap
                   // 24 gives "outer code length 33554432 needs a domain above the 2^24 cap".
                   s.text("outer code length ").num(e.length).text(" needs a domain above the 2^").num(e.cap);
                   s.text(" cap");
                 },
                 [&](const CodeRate& e) { s.text("code rate 1/2^").num(e.log_inv_rate).text(" is not one of 1/2, 1/4"); },
                 [&](const FoldArity& e) {
                   s.text("fold_arity_log (").num(e.value).text(") must lie in 1..=").num(kMaxFoldArityLog);
                 },
                 [&](const EarlyStop& e) {
                   // The subtraction is printed, not evaluated. With fold_arity_log 3 the sentence
                   // ends in "(3 - 1)", and with 0 it ends in "(0 - 1)" rather than in a wrapped
                   // unsigned number.
                   s.text("early_stop_vars (").num(e.early_stop_vars).text(") must be at least fold_arity_log - 1 (");
                   s.num(e.fold_arity_log).text(" - 1)");
                 },
                 [&](const TooFewVariables& e) {
                   s.text("largest polynomial has ").num(e.vars).text(" variables, below one fold round of ");
                   s.num(e.fold_arity_log);
                 },
                 [&](const CodewordIndex& e) {
                   s.text("largest polynomial has ").num(e.vars).text(" variables at rate 2^-").num(e.log_inv_rate);
                   s.text(", past the ").num(kCodewordIndexBits).text("-bit codeword index");
                 },
                 [&](const NoiseCells& e) {
                   s.text("polynomial ").num(e.polynomial).text(": uniform blocks of 2^").num(e.log_block);
                   s.text(" rows cannot hold its ").num(e.cells).text(" noise cells");
                 },
             },
             payload());
}

void TraceError::fmt(std::string& sink) const {
  Sink s(sink);
  std::visit(Overloaded{
                 [&](const InvalidParameters& e) { s.text("Trace invalid parameters: ").text(e.what); },
                 [&](const ColumnLengthMismatch& e) {
                   s.text("Trace column length mismatch: expected ").num(e.expected).text(", got ").num(e.got);
                 },
                 [&](const ColumnIndexOutOfBounds& e) {
                   s.text("Trace column index out of bounds: col_idx=").num(e.col_idx);
                   s.text(", num_cols=").num(e.num_cols);
                 },
                 [&](const RowIndexOutOfBounds& e) {
                   s.text("Trace row index out of bounds: row_idx=").num(e.row_idx);
                   s.text(", num_rows=").num(e.num_rows);
                 },
                 [&](const PointDimensionMismatch& e) {
                   s.text("Trace evaluation point dimension mismatch: expected ").num(e.expected);
                   s.text(", got ").num(e.got);
                 },
                 [&](const ColumnTypeMismatch& e) {
                   s.text("Trace column type mismatch at col_idx=").num(e.col_idx).text(": expected ").text(e.expected);
                   s.text(", got ").text(e.got);
                 },
             },
             payload());
}

void MerkleError::fmt(std::string& sink) const {
  Sink s(sink);
  std::visit(Overloaded{
                 [&](const LeafIndexOutOfBounds& e) {
                   s.text("Merkle leaf index out of bounds: leaf_index=").num(e.leaf_index);
                   s.text(", num_leaves=").num(e.num_leaves);
                 },
                 [&](const NoLevelBelow& e) {
                   s.text("Merkle tree stores no level below ").num(e.level).text(": open it with prove_batch_with");
                 },
                 [&](const SubtreeRootMismatch& e) {
                   s.text("Merkle subtree ").num(e.subtree).text(" rebuilt to a root the tree does not hold");
                 },
                 [&](const SubtreeTiling& e) {
                   // The one Merkle text that opens with a number instead of the word Merkle.
                   s.num(e.roots).text(" Merkle subtree roots do not tile ").num(e.leaves).text(" leaves at level ");
                   s.num(e.level);
                 },
                 [&](const SubtreeNotPowerOfTwo& e) {
                   s.text("Merkle subtree over ").num(e.leaves).text(" leaves, not a power of two");
                 },
             },
             payload());
}

void TranscriptError::fmt(std::string& sink) const {
  Sink s(sink);
  std::visit(Overloaded{
                 [&](const EntropyTooSmall& e) {
                   s.text("field too large for transcript entropy: field_bytes=").num(e.field_bytes);
                   s.text(", max_entropy_bytes=").num(e.max_entropy_bytes);
                 },
                 [&](const EmptyRange&) { s.text("index challenge over an empty range"); },
             },
             payload());
}

void VirtualPolyError::fmt(std::string& sink) const {
  Sink s(sink);
  std::visit(Overloaded{
                 [&](const DomainTooLarge& e) {
                   s.text("Virtual polynomial domain too large: num_vars=").num(e.num_vars);
                 },
                 [&](const DomainSizeMismatch& e) {
                   s.text("Virtual polynomial domain size mismatch: expected ").num(e.expected);
                   s.text(", got ").num(e.got);
                 },
                 [&](const PointDimensionMismatch& e) {
                   s.text("Virtual polynomial point dimension mismatch: expected ").num(e.expected);
                   s.text(", got ").num(e.got);
                 },
                 [&](const CannotFoldLazily& e) {
                   s.text("Virtual polynomial cannot be folded lazily for kind: ").text(e.kind);
                 },
             },
             payload());
}

void ProverError::fmt(std::string& sink) const {
  // This Sink, the nested fmt calls and the direct appends below all write to the same string.
  // They stay in order because a Sink buffers nothing.
  Sink s(sink);
  std::visit(Overloaded{
                 [&](const ParamError& e) { e.fmt(sink); },
                 [&](const TraceError& e) { e.fmt(sink); },
                 [&](const MerkleError& e) { e.fmt(sink); },
                 [&](const TranscriptError& e) { e.fmt(sink); },
                 [&](const VirtualPolyError& e) { e.fmt(sink); },
                 [&](const Protocol& e) {
                   s.text("Protocol error (").text(e.component).text("): ").text(e.message);
                 },
                 [&](const ProgramIdMismatch& e) {
                   static constexpr char kHex[] = "0123456789abcdef";
                   s.text("program_id mismatch: this build computes ");
                   // Two digits per byte, high half first and leading zeros kept: 0x0a becomes
                   // "0a", and the 32 bytes give 64 digits.
                   for (uint8_t b : e.id) {
                     sink += kHex[b >> 4];
                     sink += kHex[b & 15];
                   }
                 },
                 [&](const Invariant& e) { s.text("Invariant violation: ").text(e.tag); },
             },
             payload());
}

bool ProverError::is_cancellation() const {
  // Null when another kind of error is held; the test below then yields false before any field is
  // read.
  const Protocol* p = get_if<Protocol>();
  // Text is compared, not addresses, so an error built from another copy of the marker still
  // counts. Both fields must match: the marker in one of them alone leaves an ordinary protocol
  // error.
  return p && detail::static_text_equal(p->component, kCancelMarker) &&
         detail::static_text_equal(p->message, kCancelMarker);
}

// Builds the complete text first and writes it as one std::string, so a width set on the stream
// pads the message as a whole and not just its first piece.
std::ostream& operator<<(std::ostream& os, const ParamError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const TraceError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const MerkleError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const TranscriptError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const VirtualPolyError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const ProverError& e) { return os << e.message(); }

}  // namespace morvat
