/*
 * Checks StorageError's two renderings for each of its seven kinds: display gives a lowercase
 * label, a colon and the message, and diagnostic gives the kind's name with the message as a
 * quoted, escaped literal.
 */
#include "core/storage/storage_error.hpp"

#include <gtest/gtest.h>

namespace vondrik {
namespace {

TEST(StorageError, DisplayAndDiagnosticTextsOfEveryKind) {
    using K = StorageError::Kind;
    // Each case pairs a kind with its expected texts for the same message, "boom".
    struct Case { K kind; const char* display; const char* diagnostic; };
    const Case cases[] = {
        {K::Database, "database error: boom", "Database(\"boom\")"},
        {K::Migration, "migration error: boom", "Migration(\"boom\")"},
        {K::Serialization, "serialization error: boom", "Serialization(\"boom\")"},
        {K::Io, "io error: boom", "Io(\"boom\")"},
        {K::Json, "json error: boom", "Json(\"boom\")"},
        {K::NotFound, "not found: boom", "NotFound(\"boom\")"},
        {K::InvalidOperation, "invalid operation: boom", "InvalidOperation(\"boom\")"},
    };
    for (const auto& c : cases) {
        const StorageError e(c.kind, "boom");
        EXPECT_EQ(e.display(), c.display);
        EXPECT_EQ(e.diagnostic(), c.diagnostic);
    }
}

TEST(StorageError, DiagnosticEscapesQuotesBackslashesAndControls) {
    // The raw string holds the escaped form: the quote, the backslash and the newline each become
    // a backslash sequence, so the diagnostic stays on one line.
    EXPECT_EQ(StorageError::not_found("a\"b\\c\nd").diagnostic(), R"(NotFound("a\"b\\c\nd"))");
}


}  // namespace
}  // namespace vondrik
