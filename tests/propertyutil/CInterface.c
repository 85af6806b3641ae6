/* Uses the configuration library from C, so that its headers stay valid C. */
#define _POSIX_C_SOURCE 200809L

#include <propertyutil/Properties>

#include <stdio.h>
#include <string.h>

#include "CInterface.h"

int propertyutilFromC(void) {
    static char text[] = "producerServletLocation = http://127.0.0.1/servlet\n";
    Properties* defaults = newProperties();
    Properties* props = newPropertiesWithDefaults(defaults);
    HashtableEnumeration* keys;
    UTILString trimmed;
    FILE* in;
    int failures = 0;
    int keyCount = 0;

    if (defaults == NULL || props == NULL) {
        Properties_dispose(props);
        Properties_dispose(defaults);
        return 1;
    }
    Properties_put(defaults, "schemaLocation", "reply.xsd");
    in = fmemopen(text, strlen(text), "r");
    if (in != NULL) {
        Properties_load(props, in);
        fclose(in);
    }
    failures += strcmp(Properties_getPropertyWithDefault(props, "producerServletLocation", ""),
                       "http://127.0.0.1/servlet") != 0;
    failures += strcmp(Properties_getProperty(props, "schemaLocation"), "reply.xsd") != 0;

    keys = Properties_keys(props);
    while (keys != NULL && HashtableEnumeration_hasMoreElements(keys)) {
        HashtableEnumeration_nextElement(keys);
        ++keyCount;
    }
    HashtableEnumeration_dispose(keys);
    failures += keyCount != 1;

    trimmed = UTILString_trim("  x ");
    failures += trimmed == NULL || strcmp(trimmed, "x") != 0;
    UTILString_dispose(trimmed);

    Properties_dispose(props);
    Properties_dispose(defaults);
    return failures;
}
