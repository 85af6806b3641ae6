// Uses the installed headers and libraries the way a producer program would,
// and exits non-zero when a result is wrong.
#include <info/ResultSet>
#include <info/TolvException>
#include <propertyutil/Properties>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int failures = 0;

// Counts a failure and carries on, so one run reports as many wrong results as it can. main turns
// the count into the exit status.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "wrong result: " << what << '\n';
        ++failures;
    }
}

void checkResultSet() {
    vrk::info::ResultSet set({"id", "name"});
    set.addRow({"42", "job"});
    // next() has to come first, because the cursor starts before the first row.
    check(set.next(), "next() on the first row");
    check(set.getInt(1) == 42, "getInt(1)");
    check(set.getString("name") == "job", "getString(\"name\")");
    check(set.toString() == "| id | name | \n| 42 | job | \n", "toString()");
}

void checkException() {
    try {
        // The cause is destroyed while the stack unwinds, before the handler reads what(), so
        // "lower" must already be part of the thrown object's text.
        const vrk::info::TolvException cause("lower");
        throw vrk::info::TolvException("upper", &cause);
    } catch (const std::exception& e) {
        check(std::string(e.what()) == "upper\n   Caused by:\n   lower", "chained what()");
        return;
    }
    check(false, "TolvException not caught as std::exception");
}

void checkProperties() {
    char text[] = "producerServletLocation = http://127.0.0.1:8080/servlet\n";
    // The stream reads straight from the local array, which must therefore stay alive until
    // fclose. Nothing else has been created yet, so a failure can simply return.
    FILE* in = fmemopen(text, std::strlen(text), "r");
    check(in != nullptr, "fmemopen");
    if (in == nullptr) {
        return;
    }
    Properties* defaults = newProperties();
    // A new key hands back the caller's own value pointer: nothing to release.
    check(Properties_put(defaults, "schemaLocation", "reply.xsd") != nullptr, "put");
    Properties* props = newPropertiesWithDefaults(defaults);
    Properties_load(props, in);
    std::fclose(in);

    const char* location = Properties_getProperty(props, "producerServletLocation");
    check(location != nullptr && std::string(location) == "http://127.0.0.1:8080/servlet",
          "loaded property");
    // This key is not in the loaded text, so the lookup has to fall back to the defaults.
    const char* schema = Properties_getProperty(props, "schemaLocation");
    check(schema != nullptr && std::string(schema) == "reply.xsd", "property from the defaults");

    // The defaults go last, so that they exist for as long as the set created on top of them.
    Properties_dispose(props);
    Properties_dispose(defaults);
}

} // namespace

int main() {
    checkResultSet();
    checkException();
    checkProperties();
    if (failures == 0) {
        std::cout << "consumer: all results right\n";
    }
    return failures == 0 ? 0 : 1;
}
