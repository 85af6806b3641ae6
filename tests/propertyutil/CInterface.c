/* Uses the configuration library from C, so that its headers stay valid C. */
#define _POSIX_C_SOURCE 200809L

#include <propertyutil/Properties>

#include <stdio.h>
#include <string.h>

#include "CInterface.h"

/* Each check adds 0 or 1 to failures, so the result counts the checks that failed and one failure
   does not stop the rest. */
int propertyutilFromC(void) {
    static char text[] = "producerServletLocation = http://127.0.0.1/servlet\n";
    Properties* defaults = newProperties();
    Properties* props = newPropertiesWithDefaults(defaults);
    HashtableEnumeration* keys;
    UTILString trimmed;
    FILE* in;
    int failures = 0;
    int keyCount = 0;

    /* A failed allocation ends the test as one failure, before any lookup can use the missing
       store. */
    if (defaults == NULL || props == NULL) {
        Properties_dispose(props);
        Properties_dispose(defaults);
        return 1;
    }
    /* Stored only in defaults, so the schemaLocation lookup on props has to fall through to them. */
    Properties_put(defaults, "schemaLocation", "reply.xsd");
    in = fmemopen(text, strlen(text), "r");
    /* Without a stream nothing is loaded: the location lookup then yields "" and the key count
       stays 0, which adds two failures. */
    if (in != NULL) {
        Properties_load(props, in);
        fclose(in);
    }
    failures += strcmp(Properties_getPropertyWithDefault(props, "producerServletLocation", ""),
                       "http://127.0.0.1/servlet") != 0;
    failures += strcmp(Properties_getProperty(props, "schemaLocation"), "reply.xsd") != 0;

    /* Only the store's own keys are enumerated: the loaded key makes 1, and schemaLocation in the
       defaults is not counted. */
    keys = Properties_keys(props);
    while (keys != NULL && HashtableEnumeration_hasMoreElements(keys)) {
        HashtableEnumeration_nextElement(keys);
        ++keyCount;
    }
    HashtableEnumeration_dispose(keys);
    failures += keyCount != 1;

    /* The trimmed text belongs to the caller and is disposed below, unlike the lookup results,
       which are borrowed. */
    trimmed = UTILString_trim("  x ");
    failures += trimmed == NULL || strcmp(trimmed, "x") != 0;
    UTILString_dispose(trimmed);

    Properties_dispose(props);
    Properties_dispose(defaults);
    return failures;
}

/* Caller code of the documented form: every borrowed lookup result is held in a UTILString or a
 * char* (built with -Werror, so a const result would not compile). */
int borrowedResultsFromC(void) {
    Properties* defaults = newProperties();
    Properties* props = newPropertiesWithDefaults(defaults);
    HashtableEnumeration* keys;
    UTILString value;
    char* text;
    int failures = 0;

    if (defaults == NULL || props == NULL) {
        Properties_dispose(props);
        Properties_dispose(defaults);
        return 1;
    }
    Properties_put(defaults, "inherited", "d");
    Properties_put(props, "own", "o");

    value = Properties_getProperty(props, "inherited");
    failures += value == NULL || strcmp(value, "d") != 0;
    /* The fallback literal comes back here, so this result must not be disposed. */
    text = Properties_getPropertyWithDefault(props, "absent", "fallback");
    failures += strcmp(text, "fallback") != 0;
    value = Properties_get(props, "own");
    failures += value == NULL || strcmp(value, "o") != 0;
    text = Hashtable_get(props->table, "own");
    failures += text == NULL || strcmp(text, "o") != 0;
    keys = Properties_keys(props);
    /* "own" is the only key props holds itself, so the first element is known without relying on
       table order. */
    text = keys != NULL && HashtableEnumeration_hasMoreElements(keys) ? HashtableEnumeration_nextElement(keys) : NULL;
    failures += text == NULL || strcmp(text, "own") != 0;
    /* The key in text is compared before the enumeration and the stores are released. */
    HashtableEnumeration_dispose(keys);

    Properties_dispose(props);
    Properties_dispose(defaults);
    return failures;
}
