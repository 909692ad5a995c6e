#include "base/glib.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, SaysUnknownErrorWithoutAnErrorOrAMessage) {
    EXPECT_EQ(base::error_text(nullptr), "unknown error");
    // A GError built by hand may carry no message; the text must not be read from NULL.
    GError bare{G_FILE_ERROR, G_FILE_ERROR_NOENT, nullptr};
    EXPECT_EQ(base::error_text(&bare), "unknown error");
}

TEST(ErrorSlot, HoldsTheErrorOfTheLastCallAndFreesTheOneBefore) {
    base::ErrorSlot error;
    EXPECT_EQ(error.text(), "unknown error");
    gchar* contents = nullptr;
    EXPECT_FALSE(g_file_get_contents("/nonexistent/olvex/a", &contents, nullptr, error.out()));
    ASSERT_NE(error.get(), nullptr);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    EXPECT_NE(error.text().find("/nonexistent/olvex/a"), std::string::npos);
    // A second call through the same slot: the first error is freed (AddressSanitizer's leak
    // check sees it otherwise) and the slot reports the new one.
    EXPECT_FALSE(g_file_get_contents("/nonexistent/olvex/b", &contents, nullptr, error.out()));
    EXPECT_NE(error.text().find("/nonexistent/olvex/b"), std::string::npos);
    error.reset();
    EXPECT_EQ(error.get(), nullptr);
}

TEST(GObjectPtr, DropsItsReferenceOnce) {
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_ref(object);
    {
        base::GObjectPtr<GObject> owned(object);
        EXPECT_EQ(object->ref_count, 2u);
    }
    EXPECT_EQ(object->ref_count, 1u);
    g_object_unref(object);
}

}  // namespace
