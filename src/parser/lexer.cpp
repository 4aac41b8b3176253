// IDL lexer: one pass over the text, separators skipped, token rules tried in a fixed order.
#include "parser/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "parser/unicode.hpp"

namespace velmora {

namespace {

// token_kind_name indexes this table by the numeric value of a TokenKind, so entry i names the
// kind whose value is i.
constexpr std::array<std::string_view, kTokenKindCount> kTokenKindNames = {
    "Keyword", "Identifier", "Number", "String", "Symbol", "Comma", "Semicolon",
    "LeftParen", "RightParen", "LeftBrace", "RightBrace", "LeftBracket", "RightBracket",
    "LessThan", "GreaterThan", "Colon", "Equal", "Dot", "Asterisk", "Float", "Ampersand",
};

// Compared only against whole words read by word(), so "structure" stays an identifier.
constexpr std::array<std::string_view, 14> kKeywords = {
    "enum", "const", "union", "struct", "oneway", "throws", "service",
    "include", "typedef", "extends", "required", "optional", "namespace", "exception",
};

// Longest text shown after "Unexpected input: " and after "... out of range: ".
constexpr std::size_t kPreviewBytes = 40;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// -1 marks a byte that is not a hex digit; callers test for a result of at least 0.
int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Single-character tokens. A character not listed here, and not starting another rule, matches no
// rule, and tokenizing stops there.
std::optional<TokenKind> punctuation_kind(char c) noexcept {
    switch (c) {
        case '(': return TokenKind::LeftParen;
        case ')': return TokenKind::RightParen;
        case ',': return TokenKind::Comma;
        case ';': return TokenKind::Semicolon;
        case '<': return TokenKind::LessThan;
        case '>': return TokenKind::GreaterThan;
        case '[': return TokenKind::LeftBracket;
        case ']': return TokenKind::RightBracket;
        case '{': return TokenKind::LeftBrace;
        case '}': return TokenKind::RightBrace;
        case ':': return TokenKind::Colon;
        case '=': return TokenKind::Equal;
        case '.': return TokenKind::Dot;
        case '*': return TokenKind::Asterisk;
        case '&': return TokenKind::Ampersand;
        default: return std::nullopt;
    }
}

// The rest of the text with Unicode whitespace removed from both ends.
std::string_view trim_unicode_whitespace(std::string_view rest) {
    // Skips whitespace characters from the front, stopping at the first invalid sequence or
    // non-whitespace character.
    std::size_t begin = 0;
    while (begin < rest.size()) {
        const auto d = unicode::decode_utf8(rest, begin);
        if (!d.valid || !unicode::is_whitespace(d.code_point)) break;
        begin += d.length;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < rest.size();) {
        const auto d = unicode::decode_utf8(rest, i);
        i += d.length;
        // end moves just past each character that is not whitespace, so trailing whitespace falls
        // outside the result while invalid bytes count as content.
        if (!d.valid || !unicode::is_whitespace(d.code_point)) end = i;
    }
    return rest.substr(begin, end - begin);
}

// The longest prefix of at most kPreviewBytes bytes that ends on a character boundary.
std::string_view preview(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const auto d = unicode::decode_utf8(text, end);
        // A character that would cross the limit is left out whole. Example: a 3-byte character
        // starting at byte 39 leaves a preview of 39 bytes.
        if (end + d.length > kPreviewBytes) break;
        end += d.length;
    }
    return text.substr(0, end);
}

std::string out_of_range_message(std::string_view literal) {
    std::string message = "Integer literal out of range: ";
    // The literal comes from number() and holds only ASCII digits, hex letters, x and a sign, so a
    // cut at 40 bytes never splits a character. Longer literals get "...".
    if (literal.size() > kPreviewBytes) {
        message.append(literal.substr(0, kPreviewBytes));
        message += "...";
    } else {
        message.append(literal);
    }
    return message;
}

// Value of a Float literal already known to match -?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?.
// Out of the double range it rounds to infinity or to zero, as IEEE conversion does.
double float_value(std::string_view literal) {
    double v = 0.0;
    // The default format of from_chars accepts both the plain form and the exponent form that
    // number() produced.
    const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (r.ec == std::errc()) return v;
    // from_chars reports only overflow and underflow here: tell them apart by the decimal
    // exponent of the first significant digit.
    const bool negative = literal.front() == '-';
    std::size_t i = negative ? 1 : 0;
    long long position = 0;  // decimal exponent of the first significant digit, plus one
    bool seen_significant = false;
    bool in_fraction = false;
    // Counts the position of the first nonzero digit: each integer digit from that digit on adds
    // one, and each zero right after the point before it subtracts one. Example: 0.001 gives -2
    // and 123.4 gives 3.
    for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
        if (literal[i] == '.') {
            in_fraction = true;
        } else if (!seen_significant && literal[i] == '0') {
            if (in_fraction) --position;
        } else if (!seen_significant) {
            seen_significant = true;
            if (!in_fraction) ++position;
        } else if (!in_fraction) {
            ++position;
        }
    }
    // Reads the exponent digits, stops adding them once the value passes a million, and applies
    // the sign afterwards.
    long long exponent = 0;
    if (i < literal.size()) {
        std::size_t j = i + 1;
        const bool exp_negative = literal[j] == '-';
        if (literal[j] == '+' || literal[j] == '-') ++j;
        for (; j < literal.size(); ++j) {
            exponent = exponent * 10 + (literal[j] - '0');
            if (exponent > 1000000) break;  // far beyond any double
        }
        if (exp_negative) exponent = -exponent;
    }
    // A positive sum means a magnitude of at least 1, so the failure was overflow; otherwise it
    // was underflow. Example: 1e400 gives 1 + 400 > 0 and becomes infinity; 1e-400 gives 1 - 400
    // and becomes 0.
    const double magnitude = position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    // The sign is kept: -1e400 gives negative infinity and -1e-400 gives -0.0.
    return negative ? -magnitude : magnitude;
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    Result<std::vector<Token>, ParseError> run() {
        std::vector<Token> tokens;
        // One token per five bytes is only a starting capacity; the vector grows as needed.
        tokens.reserve(text_.size() / 5 + 4);
        for (;;) {
            skip_separators();
            if (pos_ == text_.size()) break;
            const std::size_t before = pos_;
            auto matched = next_token(tokens);
            if (!matched.ok()) return Err{std::move(matched).error()};
            // No rule matched, so lexing stops and the check below reports whatever is left.
            if (!*matched) break;
            // Stops with an error, instead of looping for ever, if a rule reports a match without
            // moving pos_.
            if (pos_ == before) return Err{ParseError::syntax("Tokenization failed: a token rule consumed no input")};
        }
        // Text left after the last token is an error unless it is all whitespace, including
        // Unicode whitespace that skip_separators does not skip.
        const std::string_view rest = trim_unicode_whitespace(text_.substr(pos_));
        if (!rest.empty()) {
            std::string message = "Unexpected input: ";
            append_debug_quoted(message, preview(rest));
            return Err{ParseError::syntax(std::move(message))};
        }
        return tokens;
    }

private:
    // Bounds-checked lookahead: false past the end of the text.
    bool at(std::size_t i, char c) const noexcept { return i < text_.size() && text_[i] == c; }
    bool digit_at(std::size_t i) const noexcept { return i < text_.size() && is_digit(text_[i]); }

    void skip_separators() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == '#' || (c == '/' && at(pos_ + 1, '/'))) {
                const std::size_t eol = text_.find('\n', pos_);
                pos_ = eol == std::string_view::npos ? text_.size() : eol;
            } else if (c == '/' && at(pos_ + 1, '*')) {
                const std::size_t close = text_.find("*/", pos_ + 2);
                if (close == std::string_view::npos) return;  // not a comment; lexing stops at '/'
                pos_ = close + 2;
            } else {
                return;
            }
        }
    }

    // Appends the token at pos_; false when no rule matches there.
    Result<bool, ParseError> next_token(std::vector<Token>& tokens) {
        // run() calls this only when pos_ is inside the text.
        const char c = text_[pos_];
        if (c == '"' || c == '\'') return string_literal(tokens);
        // A '-' starts a number only when a digit follows it directly; otherwise it matches no
        // rule.
        if (is_digit(c) || (c == '-' && digit_at(pos_ + 1))) return number(tokens);
        // A word must start with '_' or an ASCII letter; non-ASCII letters are accepted only after
        // the first character.
        if (c == '_' || is_ascii_letter(c)) {
            word(tokens);
            return true;
        }
        if (const auto kind = punctuation_kind(c)) {
            tokens.push_back(Token::make(*kind));
            ++pos_;
            return true;
        }
        return false;
    }

    // A literal between two equal quotes. The escapes of the reference Thrift compiler are
    // read as it reads them: \\, \", \', \n, \r and \t, so an escaped quote does not end the
    // literal. A backslash before any other character is kept as written, with that
    // character. No match when the closing quote is missing (no other rule starts with one).
    bool string_literal(std::vector<Token>& tokens) {
        // Either quote opens a literal, and only the same quote closes it, so 'it"s' is one
        // literal.
        const char mark = text_[pos_];
        const std::size_t begin = pos_ + 1;
        std::string text;
        // Runs without escapes are copied with one append each; each escape adds a single byte.
        std::size_t run = begin;  // start of the bytes not yet copied into `text`
        for (std::size_t i = begin; i < text_.size(); ++i) {
            const char ch = text_[i];
            if (ch == mark) {
                text.append(text_.substr(run, i - run));
                tokens.push_back(Token::make_string(std::move(text)));
                pos_ = i + 1;
                return true;
            }
            // A backslash as the last byte of the text is skipped over, and the literal then has
            // no closing quote.
            if (ch != '\\' || i + 1 == text_.size()) continue;
            char unescaped;
            switch (text_[i + 1]) {
                case '\\': unescaped = '\\'; break;
                case '"': unescaped = '"'; break;
                case '\'': unescaped = '\''; break;
                case 'n': unescaped = '\n'; break;
                case 'r': unescaped = '\r'; break;
                case 't': unescaped = '\t'; break;
                // run is left where it is, so the backslash and the character after it are later
                // copied as written. Example: "\d" keeps both bytes.
                default: continue;
            }
            text.append(text_.substr(run, i - run));
            text.push_back(unescaped);
            // The copy resumes after the two-byte escape, and the extra ++i moves the loop past
            // its second byte.
            run = i + 2;
            ++i;
        }
        // pos_ is unchanged, so run() reports the rest of the text as unexpected input.
        return false;
    }

    // -?0[xX][0-9a-fA-F]+ | -?[0-9]+ with an optional fraction .[0-9]+ and exponent [eE][+-]?[0-9]+.
    Result<bool, ParseError> number(std::vector<Token>& tokens) {
        const std::size_t start = pos_;
        const bool negative = text_[pos_] == '-';
        std::size_t i = negative ? pos_ + 1 : pos_;
        // Magnitude limit: 2^63 for a negative literal, 2^63 - 1 otherwise.
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
        // Hex needs at least one hex digit after 0x. "0x" alone lexes as the number 0 followed by
        // the identifier x.
        if (text_[i] == '0' && (at(i + 1, 'x') || at(i + 1, 'X')) && i + 2 < text_.size() &&
            hex_digit_value(text_[i + 2]) >= 0) {
            std::size_t j = i + 2;
            std::uint64_t magnitude = 0;
            bool overflow = false;
            for (; j < text_.size() && hex_digit_value(text_[j]) >= 0; ++j) {
                const auto d = static_cast<std::uint64_t>(hex_digit_value(text_[j]));
                // magnitude * 16 + d stays within limit only while magnitude <= (limit - d) / 16,
                // and checking first keeps the multiply from wrapping. After an overflow the
                // digits are still scanned, so the error shows the whole literal. Example:
                // -0x8000000000000000 fits, 0x8000000000000000 does not.
                if (magnitude > (limit - d) / 16) overflow = true;
                if (!overflow) magnitude = magnitude * 16 + d;
            }
            pos_ = j;
            if (overflow) return Err{ParseError::syntax(out_of_range_message(text_.substr(start, j - start)))};
            tokens.push_back(Token::make_number(to_signed(magnitude, negative)));
            return true;
        }
        std::size_t j = i;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (; digit_at(j); ++j) {
            const auto d = static_cast<std::uint64_t>(text_[j] - '0');
            // The same test in base 10: 9223372036854775808 fits only with a minus sign.
            if (magnitude > (limit - d) / 10) overflow = true;
            if (!overflow) magnitude = magnitude * 10 + d;
        }
        bool is_float = false;
        // A dot needs a digit after it to join the number: "1." lexes as the number 1 and then
        // Dot.
        if (at(j, '.') && digit_at(j + 1)) {
            j += 2;
            while (digit_at(j)) ++j;
            is_float = true;
        }
        // An e without digits after it ends the number before the e: "1e" lexes as Number and then
        // Identifier.
        if (at(j, 'e') || at(j, 'E')) {
            std::size_t k = j + 1;
            if (at(k, '+') || at(k, '-')) ++k;
            if (digit_at(k)) {
                while (digit_at(k)) ++k;
                j = k;
                is_float = true;
            }
        }
        pos_ = j;
        const std::string_view literal = text_.substr(start, j - start);
        // Floats skip the overflow error: the integer part may exceed int64, and float_value
        // converts the whole literal.
        if (is_float) {
            tokens.push_back(Token::make_float(float_value(literal)));
            return true;
        }
        if (overflow) return Err{ParseError::syntax(out_of_range_message(literal))};
        tokens.push_back(Token::make_number(to_signed(magnitude, negative)));
        return true;
    }

    static std::int64_t to_signed(std::uint64_t magnitude, bool negative) noexcept {
        // Two's-complement negation in unsigned arithmetic handles -2^63.
        return static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
    }

    void word(std::vector<Token>& tokens) {
        const std::size_t start = pos_;
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '_' || is_digit(c) || is_ascii_letter(c)) {
                ++pos_;
                continue;
            }
            // Any other ASCII byte ends the word. Bytes of 0x80 and above are decoded as UTF-8 and
            // kept only when the character is alphanumeric.
            if (static_cast<unsigned char>(c) < 0x80) break;
            const auto d = unicode::decode_utf8(text_, pos_);
            if (!d.valid || !unicode::is_alphanumeric(d.code_point)) break;
            pos_ += d.length;
        }
        std::string text(text_.substr(start, pos_ - start));
        for (std::string_view keyword : kKeywords) {
            if (text == keyword) {
                tokens.push_back(Token::make_keyword(std::move(text)));
                return;
            }
        }
        tokens.push_back(Token::make_identifier(std::move(text)));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string_view token_kind_name(TokenKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    // A kind outside the table prints as "?".
    return i < kTokenKindCount ? kTokenKindNames[i] : std::string_view("?");
}

void append_debug(std::string& out, const Token& token) {
    out += token_kind_name(token.kind);
    // Kinds that carry content print it in parentheses after the kind name; punctuation kinds
    // print the name alone.
    switch (token.kind) {
        case TokenKind::Keyword:
        case TokenKind::Identifier:
        case TokenKind::String:
            out += '(';
            append_debug_quoted(out, token.text);
            out += ')';
            break;
        case TokenKind::Number: {
            // 24 bytes hold any int64 in decimal, which takes at most 20 characters with the sign.
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, token.integer);
            out += '(';
            out.append(buf, r.ptr);
            out += ')';
            break;
        }
        case TokenKind::Float:
            out += '(';
            append_debug_double(out, token.real);
            out += ')';
            break;
        case TokenKind::Symbol:
            out += '(';
            append_debug_char(out, token.symbol);
            out += ')';
            break;
        default:
            break;
    }
}

std::string ParseError::text() const {
    switch (kind) {
        case ParseErrorKind::Syntax: return "Syntax error: " + message;
        case ParseErrorKind::UnexpectedToken: return "Unexpected token: " + to_debug_string(token);
        case ParseErrorKind::UnexpectedEof: break;
    }
    // Reached for UnexpectedEof and for any kind not listed above.
    return "End of input";
}

// Each call builds a new Lexer over the text and returns either all of its tokens or the first
// error.
Result<std::vector<Token>, ParseError> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace velmora
