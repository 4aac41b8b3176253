// Real-world IDL: every file of the shared IDL corpus parses, read as its README says (a file's
// includes, found by base name anywhere in the corpus, are parsed first as one document with
// it). Skipped when the corpus folder is absent; VELMORA_IDL_CORPUS may point at it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parser/parser.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> corpus_dir() {
    if (const char* env = std::getenv("VELMORA_IDL_CORPUS")) {
        if (fs::is_directory(env)) return fs::path(env);
        return std::nullopt;
    }
    // The repository root is three levels above this file; the corpus sits beside the checkout
    // (../shared/idl-corpus), or beside the worktrees folder for a git worktree.
    const fs::path root = fs::path(__FILE__).parent_path() / ".." / ".." / "..";
    for (const char* rel : {"../shared/idl-corpus", "../../shared/idl-corpus"}) {
        std::error_code ec;
        const fs::path p = fs::weakly_canonical(root / rel, ec);
        if (!ec && fs::is_directory(p)) return p;
    }
    return std::nullopt;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> include_paths(const std::string& text) {
    std::vector<std::string> paths;
    auto tokens = tokenize(text);
    if (!tokens.ok()) return paths;
    for (std::size_t i = 0; i + 1 < tokens->size(); ++i)
        if ((*tokens)[i].is_keyword("include") && (*tokens)[i + 1].is(TokenKind::String))
            paths.push_back((*tokens)[i + 1].text);
    return paths;
}

class Corpus {
public:
    explicit Corpus(const fs::path& dir) : dir_(dir) {
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() == ".thrift") {
                files_.push_back(e.path());
                by_name_.emplace(e.path().filename().string(), e.path());
            }
        std::sort(files_.begin(), files_.end());
    }

    const std::vector<fs::path>& files() const { return files_; }
    std::string relative(const fs::path& p) const { return fs::relative(p, dir_).generic_string(); }

    // The text of the file's includes (recursively, each once, includes first), then the file.
    std::string document_text(const fs::path& file) const {
        std::string text;
        std::set<fs::path> seen;
        append(file, seen, text);
        return text;
    }

private:
    void append(const fs::path& file, std::set<fs::path>& seen, std::string& out) const {
        if (!seen.insert(file).second) return;
        const std::string text = read_file(file);
        for (const auto& inc : include_paths(text)) {
            const auto found = by_name_.find(fs::path(inc).filename().string());
            if (found != by_name_.end()) append(found->second, seen, out);
        }
        out += text;
        out += '\n';
    }

    fs::path dir_;
    std::vector<fs::path> files_;
    std::multimap<std::string, fs::path> by_name_;
};

TEST(IdlCorpus, EveryFileParses) {
    const auto dir = corpus_dir();
    if (!dir) GTEST_SKIP() << "IDL corpus not found (set VELMORA_IDL_CORPUS)";
    const Corpus corpus(*dir);
    ASSERT_FALSE(corpus.files().empty());
    for (const auto& file : corpus.files()) {
        const std::string name = corpus.relative(file);
        auto doc = parse(corpus.document_text(file));
        EXPECT_TRUE(doc.ok()) << name << ": " << (doc.ok() ? "" : doc.error().text());
    }
}

TEST(IdlCorpus, SpotChecks) {
    const auto dir = corpus_dir();
    if (!dir) GTEST_SKIP() << "IDL corpus not found (set VELMORA_IDL_CORPUS)";
    const Corpus corpus(*dir);

    // tutorial.thrift extends shared.SharedService from its include.
    auto tutorial = parse(corpus.document_text(*dir / "apache-thrift" / "tutorial.thrift"));
    ASSERT_TRUE(tutorial.ok());
    const auto& calc = tutorial->services.at("Calculator");
    ASSERT_GE(calc.methods.size(), 1u);
    EXPECT_EQ(calc.methods[0].name, "getStruct");  // inherited methods first
    EXPECT_NE(calc.find_method("calculate"), nullptr);
    EXPECT_EQ(tutorial->includes, std::vector<std::string>{"shared.thrift"});

    // hive_metastore.thrift extends fb303.FacebookService and uses Enum.VALUE defaults.
    auto hive = parse(corpus.document_text(*dir / "hive" / "hive_metastore.thrift"));
    ASSERT_TRUE(hive.ok());
    EXPECT_EQ(hive->services.at("ThriftHiveMetastore").methods[0].name, "getName");

    // Recursive.thrift: `&` reference fields.
    auto recursive = parse(corpus.document_text(*dir / "apache-thrift" / "Recursive.thrift"));
    ASSERT_TRUE(recursive.ok());
    EXPECT_EQ(to_debug_string(recursive->structs.at("RecList").fields.at(0)),
              R"(ThriftField { id: 1, name: "nextitem", required: false, field_type: Struct("RecList"), default_value: None })");

    // ThriftTest.thrift: dotted namespace scopes.
    auto test = parse(corpus.document_text(*dir / "apache-thrift" / "ThriftTest.thrift"));
    ASSERT_TRUE(test.ok());
    EXPECT_EQ(test->namespaces.at("py.twisted"), "ThriftTest");
    EXPECT_EQ(test->namespaces.at("cpp.noexist"), "ThriftTest");
    EXPECT_EQ(test->namespaces.at("py"), "ThriftTest");

    // AnnotationTest.thrift: escaped quotes inside annotation values; the service after them
    // keeps every method.
    auto annotations = parse(corpus.document_text(*dir / "apache-thrift" / "AnnotationTest.thrift"));
    ASSERT_TRUE(annotations.ok());
    const auto& deprecated = annotations->services.at("deprecate_everything");
    ASSERT_EQ(deprecated.methods.size(), 4u);
    EXPECT_EQ(deprecated.methods[1].name, "Bar");
    EXPECT_EQ(deprecated.methods[3].name, "Deprecated");
}

}  // namespace
}  // namespace velmora
