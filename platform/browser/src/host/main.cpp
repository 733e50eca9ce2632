// kestrion-browser: runs page scripts in a small browser that loads plug-ins.
//
//   kestrion-browser [--plugin LIBRARY]... [--timeout SECONDS] [--fail-texts-above BYTES] SCRIPT...
//
// The scripts run in order in one page; the program ends when the page calls quit(),
// or when nothing is left to wait for (a failure once the page has called expectQuit()).
// It exits non-zero when anything on the page failed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "bridge.h"
#include "host/plugins.h"

int main(int argc, char** argv) {
    kbrowser::Options options;
    kbrowser::PluginsImpl plugins;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--plugin" && i + 1 < argc) {
            try {
                plugins.load(argv[++i]);
            } catch (const std::exception& e) {
                std::cerr << e.what() << std::endl;
                return 2;
            }
        } else if (arg == "--timeout" && i + 1 < argc) {
            options.timeoutSeconds = std::atof(argv[++i]);
        } else if (arg == "--fail-texts-above" && i + 1 < argc) {
            options.failTextsAbove = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: kestrion-browser [--plugin LIBRARY]... [--timeout SECONDS] [--fail-texts-above BYTES] "
                         "SCRIPT...\n";
            return 0;
        } else {
            options.scripts.push_back(arg);
        }
    }
    if (options.scripts.empty()) {
        std::cerr << "kestrion-browser: no page script given" << std::endl;
        return 2;
    }
    return kbrowser::runPages(options, plugins);
}
