// -*- C++ -*-
// What the tests of tolv against a real tolv-servlet share: its output taken apart, and a servlet
// with the settings that lead tolv-run and tolv to it.
#ifndef TOLV_TESTS_CLI_CLISERVLETFIXTURE_H_
#define TOLV_TESTS_CLI_CLISERVLETFIXTURE_H_

#include "CliProcess.h"
#include "FixtureServer.h" // PropsDir
#include "JobProcess.h"    // WorkDir
#include "ServletProcess.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolv::test {

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

inline std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        out.push_back(field);
    return out;
}

// A tolv-servlet on SQLite in `dir` (with `options` added), and the settings that lead tolv-run
// and tolv to it alone: its CircularBufferProducer.props, no TOLV_SERVLET, `dir` as the site
// directory (so that none of the machine's is read).
class ServletWithSettings {
public:
    explicit ServletWithSettings(const WorkDir& dir, const std::vector<std::string>& options = {})
        : dir_(dir), servlet_(arguments(dir, options)) {
        props_.writeProducerProps(servlet_.url());
        props_.writeConverterProps();
    }

    const ServletProcess& servlet() const { return servlet_; }
    std::map<std::string, std::string> env() const {
        return {{"HEAD_PATH", props_.path()}, {"TOLV_SERVLET", ""}, {"TOLV_SITE_DIR", dir_.path()}};
    }

private:
    static std::vector<std::string> arguments(const WorkDir& dir, std::vector<std::string> options) {
        options.insert(options.begin(), {"--db", dir.file("servlet.db")});
        return options;
    }

    const WorkDir& dir_;
    ServletProcess servlet_;
    PropsDir props_;
};

} // namespace tolv::test

#endif // TOLV_TESTS_CLI_CLISERVLETFIXTURE_H_
