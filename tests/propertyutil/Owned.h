/*
 * Wraps the library's raw pointers in unique_ptr types whose deleters call the matching dispose
 * function; unique_ptr skips the deleter for a null pointer. drain() builds on them to turn an
 * enumeration into strings.
 */
#ifndef TOLV_TESTS_PROPERTYUTIL_OWNED_H_
#define TOLV_TESTS_PROPERTYUTIL_OWNED_H_

#include <propertyutil/Properties>

#include <memory>
#include <string>
#include <vector>

// Owners for the library's records, so that every test releases what it creates.
struct TextDisposer {
    void operator()(char* text) const { UTILString_dispose(text); }
};
struct HashtableDisposer {
    void operator()(Hashtable* table) const { Hashtable_dispose(table); }
};
struct EnumerationDisposer {
    void operator()(HashtableEnumeration* e) const { HashtableEnumeration_dispose(e); }
};
struct PropertiesDisposer {
    void operator()(Properties* props) const { Properties_dispose(props); }
};

using OwnedText = std::unique_ptr<char, TextDisposer>;
using OwnedHashtable = std::unique_ptr<Hashtable, HashtableDisposer>;
using OwnedEnumeration = std::unique_ptr<HashtableEnumeration, EnumerationDisposer>;
using OwnedProperties = std::unique_ptr<Properties, PropertiesDisposer>;

// Walks an enumeration to its end and releases it.
inline std::vector<std::string> drain(HashtableEnumeration* enumeration) {
    // Takes over the enumeration, so the caller must not dispose it again.
    OwnedEnumeration owned(enumeration);
    std::vector<std::string> elements;
    while (HashtableEnumeration_hasMoreElements(owned.get())) {
        // Copies each element, so the result stays valid after the enumeration and its table are
        // gone.
        elements.emplace_back(HashtableEnumeration_nextElement(owned.get()));
    }
    return elements;
}

#endif // TOLV_TESTS_PROPERTYUTIL_OWNED_H_
