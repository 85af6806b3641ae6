// A program that calls only vrk::info (nothing of the configuration library
// directly), linked with --as-needed: libtolv-propertyutil is then missing from
// its own needed list and must be found through libtolv-info.
#include <info/TolvException>
#include <info/XMLConverter>

#include <iostream>
#include <string>

int main() {
    // Without HEAD_PATH and HOME the converter reads no .props file and refuses to work; that
    // path runs through PropertyGetter and so through libtolv-propertyutil.
    try {
        vrk::info::XMLConverter converter;
        std::cerr << "wrong result: a converter without a configuration\n";
        return 1;
    } catch (const vrk::info::TolvException& e) {
        if (std::string(e.what()) != "Cannot find or open properties file for: XMLConverter") {
            std::cerr << "wrong result: " << e.what() << '\n';
            return 1;
        }
    }
    std::cout << "info-only consumer: all results right\n";
    return 0;
}
