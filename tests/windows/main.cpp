// The Windows layers' tests. "--protect-to=FILE" instead writes a protected file and exits: the
// suite's set-up runs it in a second Wine prefix, another user's, to make a blob that must not open here.
#include <gtest/gtest.h>

#include <string>

#include "shell/secure.h"
#include "support.h"

int main(int argc, char** argv) {
    const std::string flag = "--protect-to=";
    if (argc == 2 && std::string(argv[1]).starts_with(flag)) {
        auto blob = tess::protect(R"({"secret":"another user's"})");
        return blob && tess::wintest::writeWhole(std::string(argv[1]).substr(flag.size()), *blob) ? 0 : 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
