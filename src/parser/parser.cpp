// IDL parser: recursive descent over the token list with one token of look-ahead.
#include "parser/parser.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

#include "parser/parser_impl.hpp"

namespace velmora {

namespace detail {

namespace {

// Joins segments with dots, so {"py", "twisted"} becomes "py.twisted". The address comparison puts
// a dot before every segment except the first, and an empty vector gives an empty string.
std::string join_path(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (&part != &parts.front()) joined += '.';
        joined += part;
    }
    return joined;
}

// Keeps only the low 16 bits and reads them as signed. For example, 70000 becomes 4464 (70000 -
// 65536) and the automatic id -1 stays -1, so out-of-range ids wrap instead of failing.
std::int16_t low_16_bits(std::int64_t v) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(v)));
}

// What copying these fields costs: one per field plus the nodes of its default.
std::size_t fields_weight(const std::vector<ThriftField>& fields) noexcept {
    // Starts at one per field. A field whose default holds, say, 3 value nodes adds 3 more.
    std::size_t weight = fields.size();
    for (const auto& f : fields)
        if (f.default_value) weight += value_node_count(*f.default_value);
    return weight;
}

ParseError type_too_deep() {
    // Shared by both depth checks in parse_type: the one on entry and the one on the finished
    // type.
    return ParseError::syntax("Type nesting too deep (more than " + std::to_string(kMaxTypeDepth) + " levels)");
}

std::optional<ThriftType> base_type(std::string_view name) {
    // Only scalar names map to a TypeKind, and "byte" and "i8" both give Byte. Every other name,
    // including list, set and map, gives nullopt, so parse_type handles containers and named types
    // itself.
    if (name == "bool") return ThriftType::base(TypeKind::Bool);
    if (name == "byte" || name == "i8") return ThriftType::base(TypeKind::Byte);
    if (name == "i16") return ThriftType::base(TypeKind::I16);
    if (name == "i32") return ThriftType::base(TypeKind::I32);
    if (name == "i64") return ThriftType::base(TypeKind::I64);
    if (name == "double") return ThriftType::base(TypeKind::Double);
    if (name == "string") return ThriftType::base(TypeKind::String);
    if (name == "binary") return ThriftType::base(TypeKind::Binary);
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cursor primitives

Result<const Token*, ParseError> Parser::consume() {
    // Returns a pointer into tokens_ and advances past that token. Running off the end gives
    // unexpected_eof instead of reading out of range.
    if (pos_ >= tokens_.size()) return Err{ParseError::unexpected_eof()};
    return &tokens_[pos_++];
}

Status<ParseError> Parser::expect(TokenKind kind) {
    auto t = consume();
    if (!t.ok()) return Err{std::move(t).error()};
    // On a mismatch the token has already been consumed, and the error reports that token.
    if ((*t)->kind != kind) return Err{ParseError::unexpected_token(**t)};
    return Unit{};
}

Result<std::string, ParseError> Parser::require_identifier() {
    auto t = consume();
    if (!t.ok()) return Err{std::move(t).error()};
    // Only Identifier tokens pass here, so keywords are rejected, unlike the segments after a dot
    // in read_dotted_path.
    if ((*t)->kind != TokenKind::Identifier) return Err{ParseError::unexpected_token(**t)};
    return (*t)->text;
}

Result<std::vector<std::string>, ParseError> Parser::read_dotted_path(std::string first) {
    std::vector<std::string> parts;
    parts.push_back(std::move(first));
    // Reads `.segment` pairs after a first segment the caller already consumed. Segments after a
    // dot may be keywords or identifiers, and a dot followed by anything else, or by end of input,
    // is an error.
    while (next_is(TokenKind::Dot)) {
        ++pos_;
        auto t = consume();
        if (!t.ok()) return Err{std::move(t).error()};
        if ((*t)->kind != TokenKind::Keyword && (*t)->kind != TokenKind::Identifier)
            return Err{ParseError::unexpected_token(**t)};
        parts.push_back((*t)->text);
    }
    return parts;
}

Status<ParseError> Parser::skip_annotations() {
    // Skips any run of parenthesised annotation groups, counting nested parens: `( x = (1) )`
    // takes depth 1, 2, 1, 0. The tokens inside are not checked, and an unclosed group ends in
    // unexpected_eof.
    while (next_is(TokenKind::LeftParen)) {
        ++pos_;
        std::size_t depth = 1;
        while (depth > 0) {
            auto t = consume();
            if (!t.ok()) return Err{std::move(t).error()};
            if ((*t)->kind == TokenKind::LeftParen) ++depth;
            if ((*t)->kind == TokenKind::RightParen) --depth;
        }
    }
    return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Document

Result<ThriftDocument, ParseError> Parser::run() {
    // Dispatches only on keywords and skips any other token one at a time. Each handler starts
    // with the cursor on its keyword and steps past it itself.
    while (pos_ < tokens_.size()) {
        const Token& t = tokens_[pos_];
        if (t.kind != TokenKind::Keyword) {
            ++pos_;
            continue;
        }
        const std::string_view word = t.text;
        if (word == "include") {
            VELMORA_TRY(parse_include());
        } else if (word == "namespace") {
            VELMORA_TRY(parse_namespace());
        } else if (word == "typedef") {
            VELMORA_TRY(parse_typedef());
        } else if (word == "const") {
            VELMORA_TRY(parse_const());
        } else if (word == "enum") {
            VELMORA_TRY(parse_enum());
        } else if (word == "struct" || word == "union" || word == "exception") {
            VELMORA_TRY(parse_struct());
        } else if (word == "service") {
            VELMORA_TRY(parse_service());
        } else {
            ++pos_;  // required, optional, oneway, throws, extends at top level
        }
    }
    return std::move(document_);
}

Status<ParseError> Parser::parse_include() {
    // Skips `include`. The next token must be a String, whose text is stored as given.
    ++pos_;
    auto t = consume();
    if (!t.ok()) return Err{std::move(t).error()};
    if ((*t)->kind != TokenKind::String) return Err{ParseError::unexpected_token(**t)};
    document_.includes.push_back((*t)->text);
    skip_optional(TokenKind::Semicolon);
    return Unit{};
}

Status<ParseError> Parser::parse_namespace() {
    ++pos_;
    auto scope_token = consume();
    if (!scope_token.ok()) return Err{std::move(scope_token).error()};
    std::string scope;
    // The scope is a possibly dotted word, or `*`, which is stored as "*".
    switch ((*scope_token)->kind) {
        case TokenKind::Keyword:
        case TokenKind::Identifier: {
            // A scope may be dotted, as in `namespace py.twisted Name`.
            auto scope_parts = read_dotted_path((*scope_token)->text);
            if (!scope_parts.ok()) return Err{std::move(scope_parts).error()};
            scope = join_path(*scope_parts);
            break;
        }
        case TokenKind::Asterisk: scope = "*"; break;
        default: return Err{ParseError::unexpected_token(**scope_token)};
    }
    auto target_token = consume();
    if (!target_token.ok()) return Err{std::move(target_token).error()};
    const TokenKind kind = (*target_token)->kind;
    if (kind != TokenKind::Keyword && kind != TokenKind::Identifier && kind != TokenKind::String)
        return Err{ParseError::unexpected_token(**target_token)};
    auto parts = read_dotted_path((*target_token)->text);
    if (!parts.ok()) return Err{std::move(parts).error()};
    // A later namespace line for the same scope replaces the earlier target.
    document_.namespaces.insert_or_assign(std::move(scope), join_path(*parts));
    skip_optional(TokenKind::Semicolon);
    return Unit{};
}

Status<ParseError> Parser::parse_typedef() {
    ++pos_;
    auto type = parse_type();
    if (!type.ok()) return Err{std::move(type).error()};
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    VELMORA_TRY(skip_annotations());
    // typedefs_ is only read by parse_type, so a typedef affects only types parsed after it, and
    // redefining a name replaces it.
    typedefs_.insert_or_assign(std::move(*name), std::move(*type));
    skip_optional(TokenKind::Semicolon);
    return Unit{};
}

Status<ParseError> Parser::parse_const() {
    ++pos_;
    auto type = parse_type();
    if (!type.ok()) return Err{std::move(type).error()};
    // A const with no `= value` is also accepted.
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    if (next_is(TokenKind::Equal)) {
        ++pos_;
        (void)read_default(*type);  // constants are parsed and dropped
    }
    skip_optional(TokenKind::Semicolon);
    return Unit{};
}

Status<ParseError> Parser::parse_enum() {
    ++pos_;
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    VELMORA_TRY(expect(TokenKind::LeftBrace));
    std::unordered_map<std::string, std::int32_t> values;
    // Values count up from 0, and an explicit `= N` resets the counter, so `A, B = 5, C` gives
    // A=0, B=5, C=6.
    std::int32_t next_value = 0;
    while (pos_ < tokens_.size() && !next_is(TokenKind::RightBrace)) {
        const Token& t = tokens_[pos_++];
        // Separators are skipped here as well as after each entry, so runs such as `A,, B` are
        // tolerated.
        if (t.kind == TokenKind::Comma || t.kind == TokenKind::Semicolon) continue;
        if (t.kind != TokenKind::Identifier) return Err{ParseError::unexpected_token(t)};
        if (next_is(TokenKind::Equal)) {
            ++pos_;
            auto v = consume();
            if (!v.ok()) return Err{std::move(v).error()};
            if ((*v)->kind != TokenKind::Number) return Err{ParseError::unexpected_token(**v)};
            // Keeps the low 32 bits of the number as signed, so 4294967295 becomes -1.
            next_value = static_cast<std::int32_t>(static_cast<std::uint32_t>((*v)->integer));
        }
        VELMORA_TRY(skip_annotations());
        // A repeated name keeps its last value.
        values.insert_or_assign(t.text, next_value);
        if (next_is(TokenKind::Comma) || next_is(TokenKind::Semicolon)) ++pos_;
        // Adding through unsigned wraps 2147483647 to -2147483648 without signed overflow.
        next_value = static_cast<std::int32_t>(static_cast<std::uint32_t>(next_value) + 1u);
    }
    VELMORA_TRY(expect(TokenKind::RightBrace));
    VELMORA_TRY(skip_annotations());
    skip_optional(TokenKind::Semicolon);
    // Registers the enum name as an i32 typedef, so later fields typed with it parse as I32 and
    // not as named types.
    typedefs_.insert_or_assign(*name, ThriftType::base(TypeKind::I32));
    ThriftEnum& e = document_.enums[*name];
    e.name = std::move(*name);
    e.values = std::move(values);
    return Unit{};
}

Status<ParseError> Parser::parse_struct() {
    ++pos_;
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    auto parent = parse_extends();
    if (!parent.ok()) return Err{std::move(parent).error()};
    VELMORA_TRY(skip_annotations());
    VELMORA_TRY(expect(TokenKind::LeftBrace));
    // In struct bodies each field consumes its own trailing comma.
    auto fields = parse_field_list(TokenKind::RightBrace, true);
    if (!fields.ok()) return Err{std::move(fields).error()};
    VELMORA_TRY(expect(TokenKind::RightBrace));
    VELMORA_TRY(skip_annotations());
    // The parent is looked up in document_.structs before this struct is stored, so it must appear
    // earlier in the tokens. A struct naming itself finds only an earlier definition of that name.
    if (*parent) VELMORA_TRY(merge_struct_parent(**parent, *fields));
    // operator[] creates the entry or reuses an existing one, so a second definition of a name
    // replaces the first one's fields.
    ThriftStruct& s = document_.structs[*name];
    s.name = std::move(*name);
    s.fields = std::move(*fields);
    return Unit{};
}

Status<ParseError> Parser::parse_service() {
    ++pos_;
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    auto parent = parse_extends();
    if (!parent.ok()) return Err{std::move(parent).error()};
    VELMORA_TRY(skip_annotations());
    VELMORA_TRY(expect(TokenKind::LeftBrace));
    std::vector<ThriftMethod> methods;
    // parse_method consumes its own trailing separator. If the closing brace is missing, the loop
    // stops at the end and expect reports unexpected_eof.
    while (pos_ < tokens_.size() && !next_is(TokenKind::RightBrace)) {
        auto method = parse_method();
        if (!method.ok()) return Err{std::move(method).error()};
        methods.push_back(std::move(*method));
    }
    VELMORA_TRY(expect(TokenKind::RightBrace));
    VELMORA_TRY(skip_annotations());
    // The same ordering rule as for structs applies: the parent service must already be in
    // document_.services.
    if (*parent) VELMORA_TRY(merge_service_parent(**parent, methods));
    ThriftService& s = document_.services[*name];
    s.name = std::move(*name);
    s.methods = std::move(methods);
    return Unit{};
}

Result<ThriftMethod, ParseError> Parser::parse_method() {
    ThriftMethod method;
    // oneway comes before the return type. `void` is not a base type, so it goes through the
    // named-type path in parse_type.
    if (next_is_keyword("oneway")) {
        ++pos_;
        method.oneway = true;
    }
    auto return_type = parse_type();
    if (!return_type.ok()) return Err{std::move(return_type).error()};
    method.return_type = std::move(*return_type);
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    method.name = std::move(*name);
    VELMORA_TRY(expect(TokenKind::LeftParen));
    // Argument and throws lists both leave commas to parse_field_list, so they share one separator
    // rule.
    auto arguments = parse_field_list(TokenKind::RightParen, false);
    if (!arguments.ok()) return Err{std::move(arguments).error()};
    method.arguments = std::move(*arguments);
    VELMORA_TRY(expect(TokenKind::RightParen));
    if (next_is_keyword("throws")) {
        ++pos_;
        VELMORA_TRY(expect(TokenKind::LeftParen));
        auto exceptions = parse_field_list(TokenKind::RightParen, false);
        if (!exceptions.ok()) return Err{std::move(exceptions).error()};
        method.exceptions = std::move(*exceptions);
        VELMORA_TRY(expect(TokenKind::RightParen));
    }
    VELMORA_TRY(skip_annotations());
    // Consumes at most one comma or semicolon after the method.
    if (next_is(TokenKind::Comma) || next_is(TokenKind::Semicolon)) ++pos_;
    return method;
}

// Fields up to (not including) `close`. In argument and throws lists (comma_ends_field false)
// the list consumes one comma after each field; in struct bodies the field itself does.
Result<std::vector<ThriftField>, ParseError> Parser::parse_field_list(TokenKind close, bool comma_ends_field) {
    std::vector<ThriftField> fields;
    // The counter is local, so automatic ids restart at -1 for each list. Explicit ids leave it
    // unchanged, so `1: a, b, c` gives 1, -1, -2.
    std::int64_t next_auto_id = -1;
    while (pos_ < tokens_.size() && !next_is(close)) {
        auto field = parse_field(next_auto_id, comma_ends_field);
        if (!field.ok()) return Err{std::move(field).error()};
        fields.push_back(std::move(*field));
        // A semicolon after the field was already consumed by parse_field, so only a comma is left
        // for this call.
        if (!comma_ends_field) skip_optional(TokenKind::Comma);
    }
    return fields;
}

Result<ThriftField, ParseError> Parser::parse_field(std::int64_t& next_auto_id, bool comma_ends_field) {
    ThriftField field;
    if (next_is(TokenKind::Number)) {
        field.id = low_16_bits(tokens_[pos_++].integer);
        VELMORA_TRY(expect(TokenKind::Colon));
    } else {
        // No id: the reference compiler's automatic ids -1, -2, ... per field list.
        field.id = low_16_bits(next_auto_id--);
    }
    // `required` sets the flag. `optional` is consumed with no effect, so optional and unmarked
    // fields look the same.
    if (next_is_keyword("required")) {
        ++pos_;
        field.required = true;
    } else if (next_is_keyword("optional")) {
        ++pos_;
    }
    auto type = parse_type();
    if (!type.ok()) return Err{std::move(type).error()};
    field.field_type = std::move(*type);
    VELMORA_TRY(skip_annotations());
    skip_optional(TokenKind::Ampersand);  // C++ reference marker: `1: RecList & next`
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    field.name = std::move(*name);
    if (next_is(TokenKind::Equal)) {
        ++pos_;
        field.default_value = read_default(field.field_type);
    }
    VELMORA_TRY(skip_annotations());
    // Consumes at most one separator: always a semicolon, and a comma only in struct bodies.
    if (next_is(TokenKind::Semicolon) || (comma_ends_field && next_is(TokenKind::Comma))) ++pos_;
    return field;
}

Result<std::optional<std::string>, ParseError> Parser::parse_extends() {
    // Without `extends`, returns an empty optional and consumes nothing.
    if (!next_is_keyword("extends")) return std::optional<std::string>();
    ++pos_;
    auto t = consume();
    if (!t.ok()) return Err{std::move(t).error()};
    if ((*t)->kind != TokenKind::Keyword && (*t)->kind != TokenKind::Identifier)
        return Err{ParseError::unexpected_token(**t)};
    auto parts = read_dotted_path((*t)->text);
    if (!parts.ok()) return Err{std::move(parts).error()};
    // Only the last segment is kept, so `extends shared.Base` looks up "Base" among this
    // document's own definitions.
    return std::optional<std::string>(std::move(parts->back()));
}

Result<ThriftType, ParseError> Parser::parse_type(std::size_t depth) {
    // depth counts container nesting. This check runs before reading, so over-deep nesting stops
    // without further recursion.
    if (depth > kMaxTypeDepth) return Err{type_too_deep()};
    auto name = require_identifier();
    if (!name.ok()) return Err{std::move(name).error()};
    ThriftType type;
    if (auto base = base_type(*name)) {
        type = std::move(*base);
    } else if (*name == "list" || *name == "set") {
        VELMORA_TRY(expect(TokenKind::LessThan));
        auto element = parse_type(depth + 1);
        if (!element.ok()) return Err{std::move(element).error()};
        VELMORA_TRY(expect(TokenKind::GreaterThan));
        type = *name == "list" ? ThriftType::list(std::move(*element)) : ThriftType::set(std::move(*element));
    } else if (*name == "map") {
        VELMORA_TRY(expect(TokenKind::LessThan));
        auto key = parse_type(depth + 1);
        if (!key.ok()) return Err{std::move(key).error()};
        VELMORA_TRY(expect(TokenKind::Comma));
        auto value = parse_type(depth + 1);
        if (!value.ok()) return Err{std::move(value).error()};
        VELMORA_TRY(expect(TokenKind::GreaterThan));
        type = ThriftType::map(std::move(*key), std::move(*value));
    } else {
        auto parts = read_dotted_path(std::move(*name));
        if (!parts.ok()) return Err{std::move(parts).error()};
        std::string joined = join_path(*parts);
        auto found = typedefs_.find(joined);
        // For `shared.Id` the lookup tries the key "shared.Id" first, then "Id". A hit copies the
        // stored type, expanding the typedef in place; a miss gives a named type with the full
        // joined name.
        if (found == typedefs_.end() && parts->size() > 1) found = typedefs_.find(parts->back());
        type = found != typedefs_.end() ? found->second : ThriftType::named(std::move(joined));
    }
    // An expanded typedef brings its own depth and size. A typedef of nested lists used inside
    // another list can therefore exceed the limits even when depth is small.
    if (type.depth() > kMaxTypeDepth) return Err{type_too_deep()};
    if (type.node_count() > kMaxTypeNodes)
        return Err{ParseError::syntax("Type expression too large (more than " + std::to_string(kMaxTypeNodes) + " nodes)")};
    VELMORA_TRY(skip_annotations());  // also inside type arguments: list<i32 (a = "b")>
    return type;
}

// ---------------------------------------------------------------------------------------------
// Inheritance

Status<ParseError> Parser::charge_inherited(std::size_t weight) {
    // inherited_weight_ is a running total over every extends in the document, so many small
    // inheritances can together exceed kMaxInheritedWeight.
    inherited_weight_ += weight;
    if (inherited_weight_ > kMaxInheritedWeight)
        return Err{ParseError::syntax("Inherited definitions too large (more than " + std::to_string(kMaxInheritedWeight) +
                                      " copied fields and methods)")};
    return Unit{};
}

Status<ParseError> Parser::merge_struct_parent(const std::string& parent, std::vector<ThriftField>& fields) {
    const auto found = document_.structs.find(parent);
    if (found == document_.structs.end()) return Err{ParseError::syntax("Unknown parent struct: " + parent)};
    const std::vector<ThriftField>& inherited = found->second.fields;
    // The charge comes before copying, so an oversized parent fails before the merged vector is
    // built.
    VELMORA_TRY(charge_inherited(fields_weight(inherited)));
    std::vector<ThriftField> merged;
    merged.reserve(inherited.size() + fields.size());
    // Inherited fields come first, then the child's. A child field that reuses any earlier id or
    // name fails, whether the earlier one is inherited or the child's own: parent {1: a} with
    // child {1: b} fails on id 1.
    std::unordered_set<std::int16_t> ids;
    std::unordered_set<std::string_view> names;
    for (const auto& f : inherited) {
        merged.push_back(f);
        ids.insert(f.id);
        names.insert(merged.back().name);  // merged never reallocates: reserved above
    }
    for (auto& f : fields) {
        if (ids.count(f.id) || names.count(f.name))
            return Err{ParseError::syntax("Duplicate inherited field '" + f.name + "' in extends " + parent)};
        merged.push_back(std::move(f));
        ids.insert(merged.back().id);
        // These string_views point into merged's strings, and they stay valid because the reserve
        // covers every push_back.
        names.insert(merged.back().name);
    }
    fields = std::move(merged);
    return Unit{};
}

Status<ParseError> Parser::merge_service_parent(const std::string& parent, std::vector<ThriftMethod>& methods) {
    const auto found = document_.services.find(parent);
    if (found == document_.services.end()) return Err{ParseError::syntax("Unknown parent service: " + parent)};
    const std::vector<ThriftMethod>& inherited = found->second.methods;
    // Example: two inherited methods, each with one argument, no defaults and no exceptions, weigh
    // 2 + 1 + 1 = 4.
    std::size_t weight = inherited.size();
    for (const auto& m : inherited) weight += fields_weight(m.arguments) + fields_weight(m.exceptions);
    VELMORA_TRY(charge_inherited(weight));
    std::vector<ThriftMethod> merged;
    merged.reserve(inherited.size() + methods.size());
    std::unordered_set<std::string_view> names;
    // Only names are compared. Inherited methods come first, and any child method whose name is
    // already present fails, including a repeat among the child's own methods.
    for (const auto& m : inherited) {
        merged.push_back(m);
        names.insert(merged.back().name);
    }
    for (auto& m : methods) {
        if (names.count(m.name))
            return Err{ParseError::syntax("Duplicate inherited method '" + m.name + "' in extends " + parent)};
        merged.push_back(std::move(m));
        names.insert(merged.back().name);
    }
    methods = std::move(merged);
    return Unit{};
}

}  // namespace detail

Result<ThriftDocument, ParseError> parse_document(std::span<const Token> tokens) {
    // Runs a temporary Parser once over the tokens and returns its document by value.
    return detail::Parser(tokens).run();
}

Result<ThriftDocument, ParseError> parse(std::string_view text) {
    // Tokenizer errors are returned as they are, before any parsing. The token vector stays alive
    // in this frame while parse_document reads it through the span.
    auto tokens = tokenize(text);
    if (!tokens.ok()) return Err{std::move(tokens).error()};
    return parse_document(*tokens);
}

}  // namespace velmora
