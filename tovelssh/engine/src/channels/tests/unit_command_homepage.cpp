// The home page read's command texts and the reading of what they print:
// the path line (with or without CR), the content's limits and trimming.
#include "channels/command_homepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Checks the home page code without running a command: literal output and an exit status go
// through the parser, and the command texts are searched for the parts that matter. The two halves
// share one limit: the parser accepts 8192 bytes of content, and the shell command reads 8193, so
// that a file over the limit can be told from one that just fills it.
TEST(HomepageOutput, PathLineThenOneUrl) {
    struct Case {
        const char *what;
        std::string output;
        int32_t status;
        int outcome;
        std::string path, url;
    };
    // One byte over the limit; substr(1) gives the longest content that is still accepted.
    const std::string big(8193, 'x');
    // The path line is looked for before the status counts: empty output with status 1 is NO_PATH,
    // while "/p\n" with status 1 is UNREADABLE and still yields the path.
    const Case cases[] = {
        {"a URL", "/h/.config/tovelssh/homepage\nhttps://a.test/\n", 0, TOVELSSH_HOMEPAGE_FOUND,
         "/h/.config/tovelssh/homepage", "https://a.test/"},
        {"CR before the path's LF", "C:\\Users\\u\\homepage\r\nhttp://x.test\r\n", 0, TOVELSSH_HOMEPAGE_FOUND,
         "C:\\Users\\u\\homepage", "http://x.test"},
        {"no file", "/etc/tovelssh/homepage\n", 0, TOVELSSH_HOMEPAGE_EMPTY, "/etc/tovelssh/homepage", ""},
        {"blanks only", "/p\n \t\r\n\n", 0, TOVELSSH_HOMEPAGE_EMPTY, "/p", ""},
        {"no path line", "/p", 0, TOVELSSH_HOMEPAGE_NO_PATH, "", ""},
        {"nothing at all", "", 1, TOVELSSH_HOMEPAGE_NO_PATH, "", ""},
        {"the command failed", "/p\n", 1, TOVELSSH_HOMEPAGE_UNREADABLE, "/p", ""},
        {"8192 bytes", "/p\n" + big.substr(1), 0, TOVELSSH_HOMEPAGE_FOUND, "/p", big.substr(1)},
        {"8193 bytes", "/p\n" + big, 0, TOVELSSH_HOMEPAGE_TOO_LARGE, "/p", ""},
        {"a blank inside", "/p\nhttp://a.test/ b\n", 0, TOVELSSH_HOMEPAGE_NOT_ONE_URL, "/p", ""},
        {"a control inside", "/p\nhttp://a.test/\x7f\n", 0, TOVELSSH_HOMEPAGE_NOT_ONE_URL, "/p", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TovelSSHHomepageFile file{};
        EXPECT_EQ(tovelsshpriv_homepage_parse(reinterpret_cast<const uint8_t *>(c.output.data()), c.output.size(),
                                              c.status, &file),
                  c.outcome);
        // Path and URL are compared by pointer and length; a null pointer is read as empty text.
        EXPECT_EQ(std::string(file.path ? file.path : "", file.path_length), c.path);
        EXPECT_EQ(std::string(file.url ? file.url : "", file.url_length), c.url);
    }
}

TEST(HomepageCommand, ShellFormsQuoteThePathAndPowerShellIsEncoded) {
    size_t length = 0;
    char *user = tovelsshpriv_homepage_command(false, false, &length);
    ASSERT_NE(user, nullptr);
    const std::string text(user, length);
    // The caller owns the returned text and releases it with free.
    std::free(user);
    // rfind from position 0 matches only at the start of the text.
    EXPECT_EQ(text.rfind("sh -c '", 0), 0u);
    // The path contains a space, so it needs the double quotes, which still let the shell expand
    // $HOME.
    EXPECT_NE(text.find("\"$HOME/Library/Application Support/org.tovelssh/homepage\""), std::string::npos);
    EXPECT_NE(text.find("head -c 8193 -- \"$p\""), std::string::npos);
    char *windows = tovelsshpriv_homepage_command(true, true, &length);
    ASSERT_NE(windows, nullptr);
    EXPECT_NE(std::string(windows, length).find("powershell.exe"), std::string::npos);
    // PowerShell takes this argument as Base64, so the path cannot be searched for here and only
    // the wrapper is checked.
    EXPECT_NE(std::string(windows, length).find("-EncodedCommand "), std::string::npos);
    std::free(windows);
}

} // namespace
