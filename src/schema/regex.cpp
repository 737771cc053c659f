/*
 * Compiles a regular expression into a small instruction program and tests whether it matches
 * anywhere in a UTF-8 text, without backtracking. Parser turns the decoded pattern into an Ast and
 * stores character sets directly in the program; Emitter then flattens the tree into instructions
 * that refer to those sets by index. Matcher runs the finished program over one subject, advancing
 * every live state by one character at a time. Errors in the first two stages are thrown as
 * RegexFailure and caught in the two entry points at the end. Compiling uses the lenient parser
 * and the emitter, while the validity check runs just the strict parser, so the two can disagree
 * on a pattern.
 */
#include "schema/regex.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utf8proc.h>
#include <vector>

#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace velmora::schema {

// ---------------------------------------------------------------- UTF-8

// Invalid bytes read as U+FFFD, one per byte, as everywhere else.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // A scalar takes at least one byte, so the byte count is an upper bound and the vector does
    // not grow during the loop.
    out.reserve(s.size());
    // next_scalar moves i forward itself, which is why the loop has no step of its own.
    for (std::size_t i = 0; i < s.size();) out.push_back(util::unicode::next_scalar(s, i));
    return out;
}

// ---------------------------------------------------------------- syntax tree

namespace {

// Programs larger than this are refused: a pattern like "(a{1000}){1000}"
// would otherwise expand into millions of instructions.
constexpr std::size_t kMaxProgram = 100000;

// Thrown by value and not derived from std::exception, so a handler for standard exceptions would
// miss it.
struct RegexFailure {
    std::string text;
};

// The union of the ranges, the wanted categories and the complement of each mask in
// not_categories, flipped at the end when negated is set. Ranges include both ends and may overlap
// or come in any order.
struct ClassSet {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::uint32_t categories = 0;                // \p{..} inside the set
    // The masks stay separate because a union of complements is not the complement of the union.
    // [\P{L}\P{N}] holds 'a', which is not a number; one merged mask of L and N would wrongly
    // leave it out.
    std::vector<std::uint32_t> not_categories;   // \P{..} inside the set
    bool negated = false;

    bool contains(char32_t c) const {
        bool in = false;
        for (auto& [lo, hi] : ranges) {
            if (c >= lo && c <= hi) {
                in = true;
                break;
            }
        }
        // The category lookup is skipped when a range has already matched or the set names no
        // category.
        if (!in && (categories || !not_categories.empty())) {
            // The bit position is the utf8proc category number, the same numbering that cat() uses
            // to build the masks.
            std::uint32_t bit = 1u << utf8proc_category(static_cast<utf8proc_int32_t>(c));
            if (categories & bit) in = true;
            for (auto m : not_categories) {
                if (!(m & bit)) in = true;
            }
        }
        return in != negated;
    }
};

enum class T { Empty, Char, Set, Any, Cat, Alt, Repeat, Begin, End, WordB, NotWordB, Look, Backref };

// One node type for every construct; t decides which fields mean something: ch for Char, set for
// Set, min and max for Repeat, behind and negate for Look. Repeat and Look have exactly one child,
// Alt at least two, and Cat may have none, which is how an empty alternative is stored.
struct Ast {
    T t = T::Empty;
    char32_t ch = 0;
    int set = 0;
    int min = 0, max = 0; // Repeat; max -1 is unbounded
    bool behind = false, negate = false;
    std::vector<std::unique_ptr<Ast>> kids;
};
using AstPtr = std::unique_ptr<Ast>;

// ASCII only, in step with kWord, so \b and \w agree on what a word character is.
bool is_word(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

AstPtr make(T t) {
    auto a = std::make_unique<Ast>();
    a->t = t;
    return a;
}

// complement() relies on these three tables being sorted and free of overlaps; keep them so when
// adding a range.
const std::vector<std::pair<char32_t, char32_t>> kDigit = {{'0', '9'}};
const std::vector<std::pair<char32_t, char32_t>> kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const std::vector<std::pair<char32_t, char32_t>> kSpace = {
    {0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};

// Walks the gaps between sorted, disjoint ranges. For {'0','9'} it gives 0 to 0x2F, moves next to
// 0x3A, and closes with 0x3A to 0x10FFFF.
std::vector<std::pair<char32_t, char32_t>> complement(const std::vector<std::pair<char32_t, char32_t>>& r) {
    std::vector<std::pair<char32_t, char32_t>> out;
    char32_t next = 0;
    for (auto& [lo, hi] : r) {
        // No gap is written when a range starts right at next; for a range starting at 0, lo - 1
        // would wrap around.
        if (lo > next) out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    if (next <= 0x10FFFF) out.emplace_back(next, 0x10FFFF);
    return out;
}

constexpr std::uint32_t cat(int c) { return 1u << c; }

// General_Category values with their long names and aliases; the one-letter
// groups stand for their members.
std::uint32_t category_mask(std::u32string_view name32) {
    std::string name;
    for (char32_t c : name32) {
        // Narrowing a larger code point to char could turn it into an ASCII letter and match a
        // name by accident. A mask of 0 tells the caller that the name is unknown.
        if (c > 0x7F) return 0;
        name.push_back(static_cast<char>(c));
    }
    for (std::string_view prefix : {"General_Category=", "gc="}) {
        if (name.starts_with(prefix)) name.erase(0, prefix.size());
    }
    using namespace std::string_view_literals;
    const std::uint32_t L = cat(1) | cat(2) | cat(3) | cat(4) | cat(5);
    const std::uint32_t M = cat(6) | cat(7) | cat(8);
    const std::uint32_t N = cat(9) | cat(10) | cat(11);
    const std::uint32_t P = cat(12) | cat(13) | cat(14) | cat(15) | cat(16) | cat(17) | cat(18);
    const std::uint32_t S = cat(19) | cat(20) | cat(21) | cat(22);
    const std::uint32_t Z = cat(23) | cat(24) | cat(25);
    // Category 0 is utf8proc's value for unassigned code points, so it belongs to this group
    // although its number lies far from the others.
    const std::uint32_t C = cat(0) | cat(26) | cat(27) | cat(28) | cat(29);
    struct Entry {
        std::string_view a, b, c;
        std::uint32_t mask;
    };
    const Entry table[] = {
        {"L", "Letter", "", L},
        {"LC", "Cased_Letter", "", cat(1) | cat(2) | cat(3)},
        {"Lu", "Uppercase_Letter", "", cat(1)},
        {"Ll", "Lowercase_Letter", "", cat(2)},
        {"Lt", "Titlecase_Letter", "", cat(3)},
        {"Lm", "Modifier_Letter", "", cat(4)},
        {"Lo", "Other_Letter", "", cat(5)},
        {"M", "Mark", "Combining_Mark", M},
        {"Mn", "Nonspacing_Mark", "", cat(6)},
        {"Mc", "Spacing_Mark", "", cat(7)},
        {"Me", "Enclosing_Mark", "", cat(8)},
        {"N", "Number", "", N},
        {"Nd", "Decimal_Number", "digit", cat(9)},
        {"Nl", "Letter_Number", "", cat(10)},
        {"No", "Other_Number", "", cat(11)},
        {"P", "Punctuation", "punct", P},
        {"Pc", "Connector_Punctuation", "", cat(12)},
        {"Pd", "Dash_Punctuation", "", cat(13)},
        {"Ps", "Open_Punctuation", "", cat(14)},
        {"Pe", "Close_Punctuation", "", cat(15)},
        {"Pi", "Initial_Punctuation", "", cat(16)},
        {"Pf", "Final_Punctuation", "", cat(17)},
        {"Po", "Other_Punctuation", "", cat(18)},
        {"S", "Symbol", "", S},
        {"Sm", "Math_Symbol", "", cat(19)},
        {"Sc", "Currency_Symbol", "", cat(20)},
        {"Sk", "Modifier_Symbol", "", cat(21)},
        {"So", "Other_Symbol", "", cat(22)},
        {"Z", "Separator", "", Z},
        {"Zs", "Space_Separator", "", cat(23)},
        {"Zl", "Line_Separator", "", cat(24)},
        {"Zp", "Paragraph_Separator", "", cat(25)},
        {"C", "Other", "", C},
        {"Cc", "Control", "cntrl", cat(26)},
        {"Cf", "Format", "", cat(27)},
        {"Cs", "Surrogate", "", cat(28)},
        {"Co", "Private_Use", "", cat(29)},
        {"Cn", "Unassigned", "", cat(0)},
        {"Any", "", "", 0xFFFFFFFFu},
    };
    // Names are compared exactly, including case. Empty alias columns are skipped, so an empty
    // name as in \p{} finds no entry and ends at 0.
    for (auto& e : table) {
        if (name == e.a || (!e.b.empty() && name == e.b) || (!e.c.empty() && name == e.c)) return e.mask;
    }
    return 0;
}

// A recursive descent parser: disjunction, alternative, term, then atom with its quantifier, all
// moving the one cursor i_. It consumes the pattern once, so an instance is good for a single
// parse() call, and the sets vector it is given must outlive it.
class Parser {
public:
    // A lenient parser also takes "\\" before any ASCII punctuation as that
    // character ("\\-", "\\#"), which Unicode mode refuses but schema authors
    // write and every other regex dialect reads the same way.
    Parser(std::u32string src, std::vector<ClassSet>& sets, bool lenient)
        : s_(std::move(src)), sets_(sets), lenient_(lenient) {}

    AstPtr parse() {
        AstPtr a = disjunction();
        if (i_ < s_.size()) fail(s_[i_] == ')' ? "unmatched ')'" : "unexpected character");
        // References are checked after the whole pattern is read, since a reference may come
        // before its group, as in \2(a)(b). Comparing the highest number is enough: if that group
        // exists, the lower ones do too.
        if (max_backref_ > groups_) fail("backreference to a group that does not exist");
        for (auto& n : named_refs_) {
            if (std::find(names_.begin(), names_.end(), n) == names_.end())
                fail("backreference to an unknown group name");
        }
        return a;
    }

private:
    // Groups nest at most this deep, which bounds the recursion of the
    // parser, the emitter and the tree's destructor by the pattern's shape.
    static constexpr int kMaxNesting = 200;
    // Counts one level for as long as it lives, so early returns and exceptions lower depth_
    // again. If its own constructor throws, the destructor does not run, which is harmless because
    // the failure ends the parse.
    struct Nest {
        explicit Nest(Parser& p) : p_(p) {
            if (++p_.depth_ > kMaxNesting) p_.fail("groups nested too deeply");
        }
        ~Nest() { --p_.depth_; }
        Parser& p_;
    };

    // The position is wherever the cursor stands at the call, counted in code points rather than
    // bytes, so move i_ first if the message should point further on.
    [[noreturn]] void fail(std::string_view what) {
        throw RegexFailure{std::string(what) + " at position " + std::to_string(i_)};
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Returns 0 past the end, which is also what a real U+0000 in the pattern gives; at_end()
    // tells the two apart.
    char32_t peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : 0; }
    bool eat(char32_t c) {
        if (!at_end() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Takes the whole word or leaves the cursor where it was. The cursor may equal the pattern's
    // length, for which substr gives an empty view.
    bool eat(std::u32string_view w) {
        if (std::u32string_view(s_).substr(i_).starts_with(w)) {
            i_ += w.size();
            return true;
        }
        return false;
    }

    AstPtr disjunction() {
        std::vector<AstPtr> alts;
        alts.push_back(alternative());
        while (eat(U'|')) alts.push_back(alternative());
        // A single alternative is returned as it is, so an Alt node has at least two children.
        if (alts.size() == 1) return std::move(alts.front());
        auto a = make(T::Alt);
        a->kids = std::move(alts);
        return a;
    }

    AstPtr alternative() {
        auto a = make(T::Cat);
        while (!at_end() && peek() != U'|' && peek() != U')') a->kids.push_back(term());
        return a;
    }

    // Anchors, word boundaries and lookarounds return without passing through quantified(). A
    // quantifier after an anchor, as in "^*", is therefore met by parse_atom() as the next term
    // and refused with "nothing to repeat".
    AstPtr term() {
        char32_t c = peek();
        if (c == U'^') {
            ++i_;
            return make(T::Begin);
        }
        if (c == U'$') {
            ++i_;
            return make(T::End);
        }
        if (c == U'\\' && (peek(1) == U'b' || peek(1) == U'B')) {
            i_ += 2;
            return make(s_[i_ - 1] == U'b' ? T::WordB : T::NotWordB);
        }
        // These prefixes must be tried before parse_atom(), which would read "(?<" as the start of
        // a named group and then reject '=' or '!' as part of the name.
        for (auto [w, behind, negate] : {std::tuple{U"(?=", false, false}, std::tuple{U"(?!", false, true},
                                         std::tuple{U"(?<=", true, false}, std::tuple{U"(?<!", true, true}}) {
            if (eat(std::u32string_view(w))) {
                auto a = make(T::Look);
                a->behind = behind;
                a->negate = negate;
                Nest nest(*this);
                a->kids.push_back(disjunction());
                if (!eat(U')')) fail("unterminated group");
                if (is_quantifier_start()) fail("a lookaround cannot be repeated");
                return a;
            }
        }
        AstPtr atom = parse_atom();
        return quantified(std::move(atom));
    }

    bool is_quantifier_start() const {
        char32_t c = peek();
        return c == U'*' || c == U'+' || c == U'?' || c == U'{';
    }

    std::optional<int> number() {
        std::size_t start = i_;
        long long v = 0;
        while (!at_end() && peek() >= U'0' && peek() <= U'9') {
            // Clamping keeps a long run of digits from overflowing while still consuming all of
            // them; {99999999999} becomes 1000000000. The result then fits an int.
            v = std::min<long long>(v * 10 + (peek() - U'0'), 1000000000);
            ++i_;
        }
        if (i_ == start) return std::nullopt;
        return static_cast<int>(v);
    }

    // Wraps the atom in a Repeat, or hands it back untouched when no quantifier follows. {2} gives
    // min and max 2, {2,} gives min 2 and max -1, and {,5} fails because the lower bound is
    // required.
    AstPtr quantified(AstPtr atom) {
        int min, max;
        char32_t c = peek();
        if (c == U'*') min = 0, max = -1, ++i_;
        else if (c == U'+') min = 1, max = -1, ++i_;
        else if (c == U'?') min = 0, max = 1, ++i_;
        else if (c == U'{') {
            ++i_;
            auto lo = number();
            if (!lo) fail("incomplete quantifier");
            min = *lo;
            max = min;
            if (eat(U',')) {
                auto hi = number();
                max = hi ? *hi : -1;
            }
            if (!eat(U'}')) fail("incomplete quantifier");
            if (max != -1 && max < min) fail("numbers out of order in quantifier");
        } else {
            return atom;
        }
        eat(U'?'); // laziness does not change whether a match exists
        auto r = make(T::Repeat);
        r->min = min;
        r->max = max;
        r->kids.push_back(std::move(atom));
        return r;
    }

    // Called with the opening parenthesis and any prefix already consumed. It returns the inner
    // tree directly: since the matcher reports no captures, a group leaves no node of its own.
    AstPtr group_body() {
        Nest nest(*this);
        auto a = disjunction();
        if (!eat(U')')) fail("unterminated group");
        return a;
    }

    // Starts after the '<' and consumes the closing '>'. Any code point above 0x7F is accepted in
    // a name, and a digit anywhere but first.
    std::u32string group_name() {
        std::u32string name;
        while (!at_end() && peek() != U'>') {
            char32_t c = peek();
            bool ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || c == U'$' ||
                      (!name.empty() && c >= U'0' && c <= U'9') || c > 0x7F;
            if (!ok) fail("invalid group name");
            name.push_back(c);
            ++i_;
        }
        if (name.empty() || !eat(U'>')) fail("invalid group name");
        return name;
    }

    AstPtr parse_atom() {
        char32_t c = peek();
        switch (c) {
        case U'.': ++i_; return make(T::Any);
        case U'(':
            ++i_;
            if (eat(U"?:")) return group_body();
            if (eat(U"?<")) {
                auto name = group_name();
                if (std::find(names_.begin(), names_.end(), name) != names_.end()) fail("duplicate group name");
                names_.push_back(name);
                // Named groups take a number as well, so \1 can refer to one. The count serves
                // just to validate references.
                ++groups_;
                return group_body();
            }
            // Any other "(?" form, such as inline flags like "(?i)", ends here.
            if (peek() == U'?') fail("invalid group");
            ++groups_;
            return group_body();
        case U'[': return char_class();
        case U'\\': ++i_; return atom_escape();
        case U'*':
        case U'+':
        case U'?': fail("nothing to repeat");
        case U'{': fail("lone quantifier brackets");
        // Unescaped closing brackets are refused in both modes, so "a]" is an error rather than a
        // literal.
        case U']':
        case U'}': fail("lone bracket");
        default:
            ++i_;
            auto a = make(T::Char);
            a->ch = c;
            return a;
        }
    }

    // Callers keep an index rather than a pointer because a later push_back may move the sets.
    int new_set(ClassSet cs) {
        sets_.push_back(std::move(cs));
        return static_cast<int>(sets_.size() - 1);
    }

    // A class escape (\d \s \w \p{..} and their negations) as a set, or
    // nullopt when the escape at hand is not one.
    std::optional<ClassSet> class_escape() {
        // On nullopt nothing has been consumed, so the caller can go on to try the same character
        // as another kind of escape.
        char32_t c = peek();
        ClassSet cs;
        switch (c) {
        case U'd': cs.ranges = kDigit; break;
        // Negated escapes are spelled out as ranges instead of setting negated, because add_set()
        // merges ranges and categories and does not look at that flag.
        case U'D': cs.ranges = complement(kDigit); break;
        case U'w': cs.ranges = kWord; break;
        case U'W': cs.ranges = complement(kWord); break;
        case U's': cs.ranges = kSpace; break;
        case U'S': cs.ranges = complement(kSpace); break;
        case U'p':
        case U'P': {
            ++i_;
            if (!eat(U'{')) fail("invalid property escape");
            std::size_t start = i_;
            while (!at_end() && peek() != U'}') ++i_;
            if (at_end()) fail("invalid property escape");
            auto mask = category_mask(std::u32string_view(s_).substr(start, i_ - start));
            if (mask == 0) fail("unknown or unsupported Unicode property");
            ++i_;
            if (c == U'p') cs.categories = mask;
            else cs.not_categories.push_back(mask);
            return cs;
        }
        default: return std::nullopt;
        }
        ++i_;
        return cs;
    }

    // The range check comes before the narrowing cast; without it U+0141 could be cut down to 0x41
    // and pass for the digit 'A'.
    int hex_digit(char32_t c) const { return c < 0x80 ? util::hex_value(static_cast<char>(c)) : -1; }

    char32_t hex_n(int n) {
        char32_t v = 0;
        for (int k = 0; k < n; ++k) {
            int d = hex_digit(peek());
            if (d < 0) fail("invalid hexadecimal escape");
            v = v * 16 + static_cast<char32_t>(d);
            ++i_;
        }
        return v;
    }

    char32_t unicode_escape() {
        if (eat(U'{')) {
            char32_t v = 0;
            std::size_t start = i_;
            while (hex_digit(peek()) >= 0) {
                v = v * 16 + static_cast<char32_t>(hex_digit(peek()));
                // Checking after each digit keeps v at or below 0x10FFFF before the next
                // multiplication, so it cannot overflow 32 bits however many digits follow.
                if (v > 0x10FFFF) fail("invalid Unicode escape");
                ++i_;
            }
            if (i_ == start || !eat(U'}')) fail("invalid Unicode escape");
            return v;
        }
        char32_t v = hex_n(4);
        if (v >= 0xD800 && v <= 0xDBFF && peek() == U'\\' && peek(1) == U'u') {
            std::size_t save = i_;
            i_ += 2;
            bool ok = true;
            char32_t lo = 0;
            for (int k = 0; k < 4; ++k) {
                int d = hex_digit(peek());
                if (d < 0) {
                    ok = false;
                    break;
                }
                lo = lo * 16 + static_cast<char32_t>(d);
                ++i_;
            }
            if (ok && lo >= 0xDC00 && lo <= 0xDFFF) return 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i_ = save;
        }
        return v;
    }

    // A character escape after the backslash; fails on anything else.
    char32_t character_escape(bool in_class) {
        char32_t c = peek();
        ++i_;
        switch (c) {
        case U'f': return 0x0C;
        case U'n': return 0x0A;
        case U'r': return 0x0D;
        case U't': return 0x09;
        case U'v': return 0x0B;
        case U'c': {
            char32_t l = peek();
            if ((l >= U'a' && l <= U'z') || (l >= U'A' && l <= U'Z')) {
                ++i_;
                // Upper and lower case give the same control code: 'J' is 74 and 'j' is 106, and
                // both leave 10, the line feed.
                return l % 32;
            }
            fail("invalid control escape");
        }
        case U'0':
            // \0 stands for U+0000 just when no digit follows, so an octal form like \01 is an
            // error.
            if (peek() >= U'0' && peek() <= U'9') fail("invalid decimal escape");
            return 0;
        case U'x': return hex_n(2);
        case U'u': return unicode_escape();
        case U'-':
            if (in_class || lenient_) return U'-';
            fail("invalid escape");
        case U'^':
        case U'$':
        case U'\\':
        case U'.':
        case U'*':
        case U'+':
        case U'?':
        case U'(':
        case U')':
        case U'[':
        case U']':
        case U'{':
        case U'}':
        case U'|':
        case U'/': return c;
        default:
            if (c == 0 && at_end()) fail("pattern ends with a backslash");
            // Letters, digits and '_' stay errors even in lenient mode, so an unknown escape such
            // as \q is reported instead of quietly matching 'q'.
            if (lenient_ && c < 0x80 && c > 0x20 && !is_word(c)) return c;
            fail("invalid escape");
        }
    }

    AstPtr atom_escape() {
        if (at_end()) fail("pattern ends with a backslash");
        if (auto cs = class_escape()) {
            auto a = make(T::Set);
            a->set = new_set(std::move(*cs));
            return a;
        }
        char32_t c = peek();
        if (c >= U'1' && c <= U'9') {
            // All digits are taken, so \12 means group 12 and not group 1 followed by '2'. The
            // number is not kept in the node, because the emitter refuses backreferences anyway.
            int n = *number();
            max_backref_ = std::max(max_backref_, n);
            return make(T::Backref);
        }
        if (c == U'k') {
            ++i_;
            if (!eat(U'<')) fail("invalid named reference");
            named_refs_.push_back(group_name());
            return make(T::Backref);
        }
        auto a = make(T::Char);
        a->ch = character_escape(false);
        return a;
    }

    // One member of a bracketed class: a code point, or a set for class escapes.
    struct ClassAtom {
        char32_t ch = 0;
        std::optional<ClassSet> set;
    };

    ClassAtom class_atom() {
        if (at_end()) fail("unterminated character class");
        char32_t c = peek();
        if (c != U'\\') {
            ++i_;
            return {c, std::nullopt};
        }
        ++i_;
        if (at_end()) fail("pattern ends with a backslash");
        if (auto cs = class_escape()) return {0, std::move(cs)};
        // Inside a class \b is the backspace character; the word boundary exists just outside,
        // where term() picks it up.
        if (peek() == U'b') {
            ++i_;
            return {0x08, std::nullopt};
        }
        if (peek() >= U'1' && peek() <= U'9') fail("invalid class escape");
        return {character_escape(true), std::nullopt};
    }

    // Plain union of the members. from.negated is ignored, which holds because class_escape()
    // leaves it false.
    static void add_set(ClassSet& into, const ClassSet& from) {
        into.ranges.insert(into.ranges.end(), from.ranges.begin(), from.ranges.end());
        into.categories |= from.categories;
        into.not_categories.insert(into.not_categories.end(), from.not_categories.begin(), from.not_categories.end());
    }

    AstPtr char_class() {
        ++i_; // '['
        ClassSet cs;
        cs.negated = eat(U'^');
        while (true) {
            if (at_end()) fail("unterminated character class");
            // Tested before any member is read, so "[]" is an empty set that matches nothing and
            // "[^]" matches any character, line breaks included.
            if (peek() == U']') {
                ++i_;
                break;
            }
            ClassAtom a = class_atom();
            // A '-' makes a range when something other than ']' follows it. In [a-] and [-a] it is
            // a literal, and in [a-z-9] the second '-' is one too, since the range before it is
            // already complete.
            if (peek() == U'-' && peek(1) != U']' && peek(1) != 0) {
                ++i_;
                ClassAtom b = class_atom();
                if (a.set || b.set) fail("invalid character class range");
                if (a.ch > b.ch) fail("range out of order in character class");
                cs.ranges.emplace_back(a.ch, b.ch);
            } else if (a.set) {
                add_set(cs, *a.set);
            } else {
                cs.ranges.emplace_back(a.ch, a.ch);
            }
        }
        auto node = make(T::Set);
        node->set = new_set(std::move(cs));
        return node;
    }

    std::u32string s_;
    std::size_t i_ = 0;
    std::vector<ClassSet>& sets_;
    bool lenient_;
    int groups_ = 0;
    int depth_ = 0;
    int max_backref_ = 0;
    std::vector<std::u32string> names_;
    std::vector<std::u32string> named_refs_;
};

} // namespace

// ---------------------------------------------------------------- program

enum class Op : std::uint8_t { Char, Set, Any, Split, Jmp, Match, Begin, End, WordB, NotWordB, Look };

// x is the target of Jmp, the first target of Split, or an index into sets or looks for Set and
// Look; y is the second target of Split. Instructions that do not jump carry on at the next index.
struct Inst {
    Op op;
    char32_t ch = 0;
    int x = 0, y = 0;
};

struct LookInfo {
    int start = 0;
    bool behind = false, negate = false;
};

// sets is filled while parsing, code and looks while emitting. Afterwards the program is read as
// const, and all links inside it are indices.
struct RegexProgram {
    std::vector<Inst> code;
    std::vector<ClassSet> sets;
    std::vector<LookInfo> looks;
};

namespace {

class Emitter {
public:
    explicit Emitter(RegexProgram& p) : p_(p) {}

    void program(const Ast& root) {
        emit(root, false);
        push({Op::Match});
        // Lookaround bodies live after the main program, each ending in Match.
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            auto [ast, idx] = pending_[k];
            p_.looks[idx].start = pc();
            // The direction comes from the lookaround itself, not from the one around it, so a
            // lookahead inside a lookbehind is still emitted and run forwards.
            emit(*ast->kids.front(), ast->behind);
            push({Op::Match});
        }
    }

private:
    int pc() const { return static_cast<int>(p_.code.size()); }
    int push(Inst i) {
        // This one check also stops nested counted repeats, since each copy of a body passes
        // through here.
        if (p_.code.size() >= kMaxProgram) throw RegexFailure{"pattern is too large"};
        p_.code.push_back(i);
        return pc() - 1;
    }

    // `reverse` emits for a lookbehind body, which is run from right to left.
    void emit(const Ast& a, bool reverse) {
        switch (a.t) {
        case T::Empty: return;
        case T::Char: push({Op::Char, a.ch}); return;
        case T::Set: push({Op::Set, 0, a.set}); return;
        case T::Any: push({Op::Any}); return;
        case T::Begin: push({Op::Begin}); return;
        case T::End: push({Op::End}); return;
        case T::WordB: push({Op::WordB}); return;
        case T::NotWordB: push({Op::NotWordB}); return;
        case T::Backref: throw RegexFailure{"backreferences are not supported"};
        case T::Cat:
            if (reverse) {
                // For (?<=ab) this emits 'b' before 'a', the order in which a right-to-left run
                // meets them.
                for (auto it = a.kids.rbegin(); it != a.kids.rend(); ++it) emit(**it, reverse);
            } else {
                for (auto& k : a.kids) emit(*k, reverse);
            }
            return;
        // For a|b the code is: 0 Split to 1 or 3, 1 Char a, 2 Jmp to 4, 3 Char b. Targets are
        // patched through the index after emitting, as push() may move the code vector.
        case T::Alt: {
            std::vector<int> jumps;
            for (std::size_t k = 0; k + 1 < a.kids.size(); ++k) {
                int split = push({Op::Split});
                p_.code[split].x = pc();
                emit(*a.kids[k], reverse);
                jumps.push_back(push({Op::Jmp}));
                p_.code[split].y = pc();
            }
            emit(*a.kids.back(), reverse);
            for (int j : jumps) p_.code[j].x = pc();
            return;
        }
        case T::Repeat: {
            const Ast& body = *a.kids.front();
            // Repeating nothing is nothing; without this "(?:){1000000000}"
            // would loop a billion times emitting no instruction.
            if (emits_nothing(body)) return;
            // The required copies come first. a{2,4} becomes a, a, Split, a, Split, a, with both
            // splits able to leave to the end.
            for (int k = 0; k < a.min; ++k) emit(body, reverse);
            if (a.max == -1) {
                // A body that can match empty text, as in (a*)*, makes a cycle without consuming
                // anything; the matcher's marks are what end it.
                int loop = push({Op::Split});
                p_.code[loop].x = pc();
                emit(body, reverse);
                push({Op::Jmp, 0, loop});
                p_.code[loop].y = pc();
            } else {
                std::vector<int> splits;
                for (int k = a.min; k < a.max; ++k) {
                    int split = push({Op::Split});
                    p_.code[split].x = pc();
                    splits.push_back(split);
                    emit(body, reverse);
                }
                for (int s : splits) p_.code[s].y = pc();
            }
            return;
        }
        case T::Look: {
            int idx = static_cast<int>(p_.looks.size());
            p_.looks.push_back({0, a.behind, a.negate});
            push({Op::Look, 0, idx});
            // Keeps a pointer into the tree, so the Ast must stay alive until program() returns.
            pending_.emplace_back(&a, idx);
            return;
        }
        }
    }

    // Must agree with emit(): it returns true just for nodes that add no instruction. An Alt emits
    // at least a Split, so it falls under the default even if its branches are empty.
    static bool emits_nothing(const Ast& a) {
        switch (a.t) {
        case T::Empty: return true;
        case T::Cat:
            return std::all_of(a.kids.begin(), a.kids.end(), [](const AstPtr& k) { return emits_nothing(*k); });
        case T::Repeat: return a.max == 0 || emits_nothing(*a.kids.front());
        default: return false;
        }
    }

    RegexProgram& p_;
    std::vector<std::pair<const Ast*, int>> pending_;
};

bool is_line_terminator(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

// Bound to one program and one subject by reference, so both must outlive it; the cached
// lookaround results are valid for that subject alone.
class Matcher {
public:
    Matcher(const RegexProgram& p, const std::u32string& s) : p_(p), s_(s), cache_(p.looks.size()) {}

    bool search() { return run(0, 0, false, false); }

private:
    // Breadth-first simulation from `start` at `pos`. Forward runs consume
    // s_[pos], backward runs (lookbehind bodies) consume s_[pos - 1].
    bool run(int start, std::size_t pos, bool backward, bool anchored) {
        const std::size_t n = s_.size();
        // mark[pc] == gen means pc was already visited at the current position. Raising gen
        // empties the marks without rewriting them. The array is local because a lookaround starts
        // a nested run() in the middle of this one.
        std::vector<std::uint32_t> mark(p_.code.size(), 0);
        std::uint32_t gen = 1;
        std::vector<int> cur, next, stack;
        bool matched = false;

        // Follows everything that consumes no character from pc0 at position at, and leaves in
        // list the instructions waiting for one.
        auto add = [&](std::vector<int>& list, int pc0, std::size_t at) {
            stack.clear();
            stack.push_back(pc0);
            while (!stack.empty() && !matched) {
                int pc = stack.back();
                stack.pop_back();
                // Visiting an instruction at most once per position bounds the work per character
                // by the program size and breaks cycles of empty loops.
                if (mark[pc] == gen) continue;
                mark[pc] = gen;
                const Inst& in = p_.code[pc];
                switch (in.op) {
                case Op::Jmp: stack.push_back(in.x); break;
                case Op::Split:
                    stack.push_back(in.y);
                    stack.push_back(in.x);
                    break;
                // The first match found ends everything, as callers ask just whether one exists.
                case Op::Match: matched = true; break;
                case Op::Begin:
                    if (at == 0) stack.push_back(pc + 1);
                    break;
                case Op::End:
                    if (at == n) stack.push_back(pc + 1);
                    break;
                case Op::WordB:
                case Op::NotWordB: {
                    // Both ends of the subject count as non-word, so \b holds before a word
                    // character at position 0.
                    bool before = at > 0 && is_word(s_[at - 1]);
                    bool after = at < n && is_word(s_[at]);
                    if ((before != after) == (in.op == Op::WordB)) stack.push_back(pc + 1);
                    break;
                }
                case Op::Look:
                    if (look(in.x, at)) stack.push_back(pc + 1);
                    break;
                default: list.push_back(pc); break;
                }
            }
        };

        add(cur, start, pos);
        while (true) {
            if (matched) return true;
            bool at_end = backward ? pos == 0 : pos == n;
            // An unanchored run goes on with an empty list, because a fresh start is added at each
            // position; an anchored one has nothing left to try.
            if (at_end || (cur.empty() && anchored)) return false;
            char32_t c = backward ? s_[pos - 1] : s_[pos];
            std::size_t to = backward ? pos - 1 : pos + 1;
            // Must come before the first add() for the new position, or instructions marked at the
            // old one would be skipped.
            ++gen;
            next.clear();
            for (int pc : cur) {
                const Inst& in = p_.code[pc];
                bool ok = false;
                switch (in.op) {
                case Op::Char: ok = in.ch == c; break;
                case Op::Set: ok = p_.sets[in.x].contains(c); break;
                case Op::Any: ok = !is_line_terminator(c); break;
                default: break;
                }
                if (ok) add(next, pc + 1, to);
                if (matched) return true;
            }
            // Starting again at each position searches from everywhere in a single pass, instead
            // of rerunning the program for each offset.
            if (!anchored) add(next, start, to);
            std::swap(cur, next);
            pos = to;
        }
    }

    bool look(int idx, std::size_t at) {
        auto& memo = cache_[idx];
        // One slot per position including the end, hence size + 1: -1 is unknown, 0 fails, 1
        // holds. The list is therefore non-empty once allocated, and each lookaround is run at
        // most once per position.
        if (memo.empty()) memo.assign(s_.size() + 1, -1);
        if (memo[at] < 0) {
            const LookInfo& l = p_.looks[idx];
            bool found = run(l.start, at, l.behind, true);
            // Negation is already folded into the stored value: for (?!a) before 'b', found is
            // false, negate is true, and 1 is stored.
            memo[at] = static_cast<std::int8_t>(found != l.negate);
        }
        return memo[at] == 1;
    }

    const RegexProgram& p_;
    const std::u32string& s_;
    std::vector<std::vector<std::int8_t>> cache_;
};

} // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
    // Decoding would turn bad bytes into U+FFFD and compile a different pattern from the one
    // given, so they are refused first.
    if (!util::unicode::is_valid_utf8(pattern)) return std::unexpected(std::string("pattern is not valid UTF-8"));
    try {
        auto prog = std::make_shared<RegexProgram>();
        Parser parser(decode_utf8(pattern), prog->sets, true);
        AstPtr ast = parser.parse();
        Emitter(*prog).program(*ast);
        Regex r;
        r.prog_ = std::move(prog);
        return r;
    } catch (const RegexFailure& f) {
        return std::unexpected(f.text);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("pattern is too large"));
    }
}

bool Regex::search(std::string_view subject) const {
    // An object that holds no program matches nothing.
    if (!prog_) return false;
    // Unlike a pattern, a subject with invalid bytes is still searched. The decoded string needs a
    // name of its own because Matcher keeps a reference to it.
    std::u32string s = decode_utf8(subject);
    return Matcher(*prog_, s).search();
}

// Nothing is emitted here, so well-formed backreferences and very large repeats pass although
// compile() refuses them. In the other direction, "\#" fails here but compiles, as leniency is
// off.
bool is_valid_regex(std::string_view pattern) {
    if (!util::unicode::is_valid_utf8(pattern)) return false;
    try {
        std::vector<ClassSet> sets;
        Parser(decode_utf8(pattern), sets, false).parse();
        return true;
    } catch (const RegexFailure&) {
        return false;
    }
}

} // namespace velmora::schema
