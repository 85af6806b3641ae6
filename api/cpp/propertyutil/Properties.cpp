/*
 * Loads and saves string properties as text and looks them up through a chain of default sets.
 * Loading turns each key and value that Loader reads into a put on the set's own table; saving
 * walks that table and escapes the values so that loading restores them. The plain accessors pass
 * straight to the own table, while Properties_getProperty and the listing also take in the
 * defaults. The defaults are borrowed, so they must outlive the sets that point to them.
 */
#include "propertyutil/Properties"

#include <cstdlib>
#include <new>
#include <string>

namespace {

const int listedValueLimit = 40;
// The most of a stream that Properties_load reads: a .props file is small, and a stream without
// end (a device, a pipe) must not fill the memory.
const long loadLimitBytes = 16L * 1024 * 1024;
// 37 bytes plus the three dots make 40, so a shortened value is as long as the longest one shown
// whole.
const int listedValuePrefix = 37;

bool isBlank(int c) {
    return c == ' ' || c == '\t';
}

bool isLineEnd(int c) {
    return c == '\n' || c == '\r';
}

int hexDigitValue(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Puts key and value into target, releasing any value it replaces.
void putReplacing(Hashtable* target, const char* key, const char* value) {
    UTILString previous = Hashtable_put(target, key, value);
    // For a new key Hashtable_put hands back value itself, which is the caller's; any other
    // non-null result is the replaced string, which the table has given up.
    if (previous != value) {
        UTILString_dispose(previous);
    }
}

// Reads a .props stream one byte at a time; c always holds the byte not yet consumed.
class Loader {
public:
    Loader(Properties* props, FILE* in) : props(props), in(in), c(EOF) { next(); }

    // Trace for "a = b": readKey stops at the blank with "a", skipSeparator consumes " = ", and
    // readValue collects "b". A line without a separator gets an empty value, and a key that comes
    // again replaces the earlier value.
    void run() {
        for (;;) {
            skipWhile(isBlankOrLineEnd);
            if (c == EOF) {
                return;
            }
            if (c == '#' || c == '!') {
                skipComment();
                continue;
            }
            std::string key = readKey();
            skipSeparator();
            std::string value;
            // When the limit falls inside the key, readValue still succeeds with an empty value,
            // so pastLimit has to be checked as well.
            if (!readValue(value) || pastLimit) {
                return;
            }
            putReplacing(props->table, key.c_str(), value.c_str());
        }
    }

private:
    static bool isBlankOrLineEnd(int c) { return isBlank(c) || isLineEnd(c); }

    // Past the load limit the stream counts as ended, and the entry being read is not stored.
    void next() {
        c = getc(in);
        // Exactly 16777216 bytes are accepted; the count passes the limit on the byte after them.
        if (c != EOF && ++consumed > loadLimitBytes) {
            pastLimit = true;
            c = EOF;
        }
    }

    void skipWhile(bool (*test)(int)) {
        // Both tests reject EOF, so the loop ends with the stream.
        while (test(c)) {
            next();
        }
    }

    void skipComment() {
        while (c != EOF && !isLineEnd(c)) {
            next();
        }
    }

    std::string readKey() {
        std::string key;
        while (c != EOF && c != '=' && c != ':' && !isBlank(c) && !isLineEnd(c)) {
            key += static_cast<char>(c);
            next();
        }
        return key;
    }

    void skipSeparator() {
        skipWhile(isBlank);
        if (c == '=' || c == ':') {
            next();
        }
        skipWhile(isBlank);
    }

    // Collects the value up to its line end; false when the file ends right after a backslash.
    bool readValue(std::string& value) {
        while (c != EOF && !isLineEnd(c)) {
            if (c != '\\') {
                value += static_cast<char>(c);
                next();
                continue;
            }
            next();
            if (c == EOF) {
                return false;
            }
            readEscape(value);
        }
        return true;
    }

    // c is the byte after a backslash.
    void readEscape(std::string& value) {
        switch (c) {
        case 'n':
            value += '\n';
            next();
            break;
        case 'r':
            value += '\r';
            next();
            break;
        case 't':
            value += '\t';
            next();
            break;
        case 'u':
            value += readCharacterCode();
            break;
        case '\r':
            // A carriage return and line feed count as one line end. If the line feed were left in
            // c, readValue would take it as the end of the value and the continued line would be
            // lost to it.
            next();
            if (c == '\n') {
                next();
            }
            skipWhile(isBlank);
            break;
        case '\n':
            next();
            skipWhile(isBlank);
            break;
        default:
            value += static_cast<char>(c);
            next();
            break;
        }
    }

    // c is the first 'u'; reads further u's and up to four hex digits, and leaves c after them.
    char readCharacterCode() {
        while (c == 'u') {
            next();
        }
        unsigned code = 0;
        for (int digits = 0; digits < 4 && hexDigitValue(c) >= 0; ++digits) {
            code = code * 16 + static_cast<unsigned>(hexDigitValue(c));
            next();
        }
        return static_cast<char>(code & 0xFF);
    }

    Properties* props;
    FILE* in;
    int c;
    long consumed = 0;
    bool pastLimit = false;
};

const char hexDigits[] = "0123456789ABCDEF";

const char* shortEscape(unsigned char byte) {
    switch (byte) {
    case '\\':
        return "\\\\";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    default:
        return nullptr;
    }
}

void writeEscapedByte(unsigned char byte, bool leading, FILE* out) {
    if (const char* escape = shortEscape(byte)) {
        std::fputs(escape, out);
    } else if (byte == ' ' && leading) {
        // The loader skips the blanks before a value but reads "\ " as a space.
        std::fputs("\\ ", out);
    } else if (byte < 0x20 || byte >= 0x7F) {
        std::fprintf(out, "\\u00%c%c", hexDigits[byte >> 4], hexDigits[byte & 0x0F]);
    } else {
        std::fputc(byte, out);
    }
}

void writeEscapedValue(const char* value, FILE* out) {
    bool leading = true;
    for (const char* p = value; *p != '\0'; ++p) {
        leading = leading && *p == ' ';
        writeEscapedByte(static_cast<unsigned char>(*p), leading, out);
    }
}

// Writes a comment text so that every line of it starts with "#".
void writeComment(const char* text, FILE* out) {
    std::fputc('#', out);
    for (const char* p = text; *p != '\0'; ++p) {
        std::fputc(*p, out);
        // In a carriage return and line feed pair only the line feed counts, so the pair gets one
        // "#".
        bool lineEnds = *p == '\n' || (*p == '\r' && p[1] != '\n');
        if (lineEnds) {
            std::fputc('#', out);
        }
    }
    std::fputc('\n', out);
}

void writeListedPair(const char* key, const char* value, FILE* out) {
    if (UTILString_length(value) > listedValueLimit) {
        std::fprintf(out, "%s=%.*s...\n", key, listedValuePrefix, value);
    } else {
        std::fprintf(out, "%s=%s\n", key, value);
    }
}

} // namespace

extern "C" {

Properties* newPropertiesWithDefaults(Properties* defaults) {
    Properties* props = static_cast<Properties*>(std::malloc(sizeof(Properties)));
    Hashtable* table = newHashtable();
    if (props == nullptr || table == nullptr) {
        std::free(props);
        Hashtable_dispose(table);
        return nullptr;
    }
    props->table = table;
    props->defaults = defaults;
    return props;
}

Properties* newProperties(void) {
    return newPropertiesWithDefaults(nullptr);
}

void Properties_dispose(Properties* props) {
    if (props == nullptr) {
        return;
    }
    Hashtable_dispose(props->table);
    std::free(props);
}

// Adds to what the table already holds and leaves the stream open. Loader's strings can throw, and
// the exception is stopped here so that it does not cross the C interface.
void Properties_load(Properties* props, FILE* in) {
    try {
        Loader(props, in).run();
    } catch (const std::bad_alloc&) {
        // Out of memory: keep what was loaded so far.
    }
}

// Writes the set's own entries, without the defaults, in bucket order rather than the order they
// were put.
void Properties_save(const Properties* props, FILE* out, const char* header) {
    if (header != nullptr) {
        writeComment(header, out);
    }
    std::fputs("#Current date ...\n", out);
    HashtableEnumeration* keys = Properties_keys(props);
    if (keys == nullptr) {
        return;
    }
    while (HashtableEnumeration_hasMoreElements(keys)) {
        const char* key = HashtableEnumeration_nextElement(keys);
        std::fputs(key, out);
        std::fputc('=', out);
        writeEscapedValue(Properties_get(props, key), out);
        std::fputc('\n', out);
    }
    HashtableEnumeration_dispose(keys);
}

// The nearest set that has the key wins. The chain must not loop, or a search for an absent key
// would not end.
UTILString Properties_getProperty(const Properties* props, const char* key) {
    for (const Properties* store = props; store != nullptr; store = store->defaults) {
        UTILString value = Hashtable_get(store->table, key);
        if (value != nullptr) {
            return value;
        }
    }
    return nullptr;
}

UTILString Properties_getPropertyWithDefault(const Properties* props, const char* key,
                                             const char* fallback) {
    UTILString value = Properties_getProperty(props, key);
    return value == nullptr ? const_cast<UTILString>(fallback) : value;
}

// Defaults go in first, deepest set first, so that nearer values overwrite them. With x=1 in the
// defaults and x=2 in props, target ends with x=2.
void _Properties_enumerate(const Properties* props, Hashtable* target) {
    if (props->defaults != nullptr) {
        _Properties_enumerate(props->defaults, target);
    }
    HashtableEnumeration* keys = Properties_keys(props);
    if (keys == nullptr) {
        return;
    }
    while (HashtableEnumeration_hasMoreElements(keys)) {
        const char* key = HashtableEnumeration_nextElement(keys);
        putReplacing(target, key, Properties_get(props, key));
    }
    HashtableEnumeration_dispose(keys);
}

void Properties_list(const Properties* props, FILE* out) {
    std::fputs("-- listing properties --\n", out);
    Hashtable* visible = newHashtable();
    if (visible == nullptr) {
        return;
    }
    _Properties_enumerate(props, visible);
    HashtableEnumeration* keys = Hashtable_keys(visible);
    if (keys != nullptr) {
        while (HashtableEnumeration_hasMoreElements(keys)) {
            const char* key = HashtableEnumeration_nextElement(keys);
            writeListedPair(key, Hashtable_get(visible, key), out);
        }
        HashtableEnumeration_dispose(keys);
    }
    Hashtable_dispose(visible);
}

int32_t Properties_size(const Properties* props) {
    return Hashtable_size(props->table);
}

Boolean Properties_isEmpty(const Properties* props) {
    return Hashtable_isEmpty(props->table);
}

int Properties_contains(const Properties* props, const char* value) {
    return Hashtable_contains(props->table, value);
}

// Looks at the own table only, so a key present just in the defaults gives false although
// Properties_getProperty finds it.
Boolean Properties_containsKey(const Properties* props, const char* key) {
    return Hashtable_containsKey(props->table, key);
}

UTILString Properties_get(const Properties* props, const char* key) {
    return Hashtable_get(props->table, key);
}

// A replaced value passes to the caller, as with Hashtable_put; for a new key the result is value
// itself and must not be disposed as a replaced one.
UTILString Properties_put(Properties* props, const char* key, const char* value) {
    return Hashtable_put(props->table, key, value);
}

// The removed value now belongs to the caller. A default for the same key becomes visible again
// through Properties_getProperty.
UTILString Properties_remove(Properties* props, const char* key) {
    return Hashtable_remove(props->table, key);
}

void Properties_clear(Properties* props) {
    Hashtable_clear(props->table);
}

HashtableEnumeration* Properties_keys(const Properties* props) {
    return Hashtable_keys(props->table);
}

HashtableEnumeration* Properties_elements(const Properties* props) {
    return Hashtable_elements(props->table);
}

} // extern "C"
