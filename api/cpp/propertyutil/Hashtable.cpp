/*
 * Implements a chained hash table from strings to strings, which grows with its entry count, and a
 * walker over its entries. Lookup, insertion, removal and rehashing pick a chain through the same
 * bucket calculation, so an entry can be found only in the bucket its stored hash gives for the
 * current capacity. The table owns its keys and values, but a value that is replaced or removed
 * passes to the caller. An enumeration borrows the bucket array, so it must not be used after a
 * rehash or disposal of the table.
 */
#include "propertyutil/Hashtable"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

const int32_t defaultCapacity = 101;
const float defaultLoadFactor = 0.75f;

// Compares as a double before narrowing, because a product beyond INT32_MAX does not fit the cast.
// The fraction is dropped: 101 * 0.75 is 75.75 and gives 75.
int32_t thresholdFor(int32_t capacity, float loadFactor) {
    double threshold = static_cast<double>(capacity) * loadFactor;
    return threshold >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(threshold);
}

int32_t bucketOf(int32_t hash, int32_t capacity) {
    // Clearing the sign bit keeps the index from going negative: hash -1 becomes 2147483647, which
    // lands in bucket 33 of 101.
    return (hash & 0x7FFFFFFF) % capacity;
}

HashtableEntry** newBuckets(int32_t capacity) {
    return static_cast<HashtableEntry**>(
        std::calloc(static_cast<size_t>(capacity), sizeof(HashtableEntry*)));
}

HashtableEntry* findEntry(const Hashtable* table, const char* key, int32_t hash) {
    for (HashtableEntry* entry = table->buckets[bucketOf(hash, table->capacity)]; entry != nullptr;
         entry = entry->nextEntry) {
        if (entry->hash == hash && UTILString_equals(entry->key, key)) {
            return entry;
        }
    }
    return nullptr;
}

void releaseEntries(Hashtable* table) {
    for (int32_t index = table->capacity - 1; index >= 0; --index) {
        freeHashtableEntry(table->buckets[index]);
        table->buckets[index] = nullptr;
    }
    table->entryCount = 0;
}

// The new string is made before the entry is touched, so a failed allocation leaves the old value
// in place and returns nullptr. On success the caller owns the returned old value.
UTILString replaceValue(HashtableEntry* entry, const char* value) {
    UTILString copy = newUTILString(value);
    if (copy == nullptr) {
        return nullptr;
    }
    UTILString previous = entry->value;
    entry->value = copy;
    return previous;
}

bool addEntry(Hashtable* table, const char* key, const char* value, int32_t hash) {
    HashtableEntry* entry = static_cast<HashtableEntry*>(std::malloc(sizeof(HashtableEntry)));
    UTILString keyCopy = newUTILString(key);
    UTILString valueCopy = newUTILString(value);
    if (entry == nullptr || keyCopy == nullptr || valueCopy == nullptr) {
        std::free(entry);
        UTILString_dispose(keyCopy);
        UTILString_dispose(valueCopy);
        return false;
    }
    HashtableEntry** head = &table->buckets[bucketOf(hash, table->capacity)];
    entry->hash = hash;
    entry->key = keyCopy;
    entry->value = valueCopy;
    entry->nextEntry = *head;
    *head = entry;
    ++table->entryCount;
    return true;
}

// Moves pending on to the head of the next non-empty bucket, walking down; false when none is left.
bool advance(HashtableEnumeration* enumeration) {
    while (enumeration->pending == nullptr) {
        if (enumeration->bucketIndex <= 0) {
            return false;
        }
        --enumeration->bucketIndex;
        enumeration->pending = enumeration->buckets[enumeration->bucketIndex];
    }
    return true;
}

} // namespace

extern "C" {

Hashtable* newHashtableComplete(int32_t initialCapacity, float loadFactor) {
    // Written as a negated comparison so that a NaN load factor is refused too.
    if (initialCapacity <= 0 || !(loadFactor > 0)) {
        return nullptr;
    }
    Hashtable* table = static_cast<Hashtable*>(std::malloc(sizeof(Hashtable)));
    HashtableEntry** buckets = newBuckets(initialCapacity);
    if (table == nullptr || buckets == nullptr) {
        std::free(table);
        std::free(buckets);
        return nullptr;
    }
    table->buckets = buckets;
    table->entryCount = 0;
    table->capacity = initialCapacity;
    table->threshold = thresholdFor(initialCapacity, loadFactor);
    table->loadFactor = loadFactor;
    return table;
}

Hashtable* newHashtableWithCapicity(int32_t initialCapacity) {
    return newHashtableComplete(initialCapacity, defaultLoadFactor);
}

Hashtable* newHashtable(void) {
    return newHashtableComplete(defaultCapacity, defaultLoadFactor);
}

void Hashtable_dispose(Hashtable* table) {
    if (table == nullptr) {
        return;
    }
    releaseEntries(table);
    std::free(table->buckets);
    std::free(table);
}

void freeHashtableEntry(HashtableEntry* entry) {
    while (entry != nullptr) {
        HashtableEntry* next = entry->nextEntry;
        UTILString_dispose(entry->key);
        UTILString_dispose(entry->value);
        std::free(entry);
        entry = next;
    }
}

int32_t Hashtable_size(const Hashtable* table) {
    return table->entryCount;
}

Boolean Hashtable_isEmpty(const Hashtable* table) {
    return table->entryCount == 0;
}

// Looks for a value, not a key, so it has to walk the chains instead of using a hash. Returns 1
// when found, 0 when not, and -1 for a null value.
int Hashtable_contains(const Hashtable* table, const char* value) {
    if (value == nullptr) {
        return -1;
    }
    for (int32_t index = table->capacity - 1; index >= 0; --index) {
        for (HashtableEntry* entry = table->buckets[index]; entry != nullptr;
             entry = entry->nextEntry) {
            if (UTILString_equals(entry->value, value)) {
                return 1;
            }
        }
    }
    return 0;
}

Boolean Hashtable_containsKey(const Hashtable* table, const char* key) {
    return findEntry(table, key, UTILString_hashCode(key)) != nullptr;
}

UTILString Hashtable_get(const Hashtable* table, const char* key) {
    HashtableEntry* entry = findEntry(table, key, UTILString_hashCode(key));
    return entry == nullptr ? nullptr : entry->value;
}

Boolean Hashtable_rehash(Hashtable* table) {
    // The largest capacity that may still grow is 1073741823, since 2 * 1073741823 + 1 is exactly
    // INT32_MAX.
    if (table->capacity > (INT32_MAX - 1) / 2) {
        return 0;
    }
    int32_t oldCapacity = table->capacity;
    int32_t newCapacity = 2 * oldCapacity + 1;
    HashtableEntry** oldBuckets = table->buckets;
    HashtableEntry** buckets = newBuckets(newCapacity);
    if (buckets == nullptr) {
        return 0;
    }
    table->buckets = buckets;
    table->capacity = newCapacity;
    table->threshold = thresholdFor(newCapacity, table->loadFactor);
    for (int32_t index = oldCapacity - 1; index >= 0; --index) {
        HashtableEntry* entry = oldBuckets[index];
        while (entry != nullptr) {
            // The link is saved first because the entry itself is moved to its new chain and
            // nextEntry is overwritten.
            HashtableEntry* next = entry->nextEntry;
            HashtableEntry** head = &buckets[bucketOf(entry->hash, newCapacity)];
            entry->nextEntry = *head;
            *head = entry;
            entry = next;
        }
    }
    std::free(oldBuckets);
    return 1;
}

// The result tells three cases apart: the caller's own value pointer for a new key, the old string
// (now the caller's to dispose) for a replaced one, and nullptr when value is null or memory or
// capacity runs out.
UTILString Hashtable_put(Hashtable* table, const char* key, const char* value) {
    int32_t hash = UTILString_hashCode(key);
    if (value == nullptr) {
        return nullptr;
    }
    HashtableEntry* existing = findEntry(table, key, hash);
    if (existing != nullptr) {
        return replaceValue(existing, value);
    }
    // A loop, because one growth may not be enough for a small load factor: capacity 1 at 0.1 has
    // threshold 0, and so do 3 and 7, until 15 gives 1. With the default table the 76th key causes
    // growth from 101 to 203 buckets.
    while (table->entryCount >= table->threshold) {
        if (!Hashtable_rehash(table)) {
            return nullptr;
        }
    }
    return addEntry(table, key, value, hash) ? const_cast<char*>(value) : nullptr;
}

UTILString Hashtable_remove(Hashtable* table, const char* key) {
    int32_t hash = UTILString_hashCode(key);
    // link points at the pointer that leads to the current entry, so the chain head and a later
    // entry are unlinked by the same assignment.
    HashtableEntry** link = &table->buckets[bucketOf(hash, table->capacity)];
    while (*link != nullptr) {
        HashtableEntry* entry = *link;
        if (entry->hash == hash && UTILString_equals(entry->key, key)) {
            UTILString value = entry->value;
            *link = entry->nextEntry;
            --table->entryCount;
            UTILString_dispose(entry->key);
            std::free(entry);
            return value;
        }
        link = &entry->nextEntry;
    }
    return nullptr;
}

void Hashtable_clear(Hashtable* table) {
    releaseEntries(table);
}

HashtableEnumeration* newHashtableEnumeration(const Hashtable* table, int yieldKeys) {
    HashtableEnumeration* enumeration =
        static_cast<HashtableEnumeration*>(std::malloc(sizeof(HashtableEnumeration)));
    if (enumeration == nullptr) {
        return nullptr;
    }
    enumeration->yieldKeys = yieldKeys;
    // Starts one past the last bucket, because advance lowers the index before it reads.
    enumeration->bucketIndex = table->capacity;
    enumeration->buckets = table->buckets;
    enumeration->pending = nullptr;
    return enumeration;
}

HashtableEnumeration* Hashtable_keys(const Hashtable* table) {
    return newHashtableEnumeration(table, 1);
}

HashtableEnumeration* Hashtable_elements(const Hashtable* table) {
    return newHashtableEnumeration(table, 0);
}

void HashtableEnumeration_dispose(HashtableEnumeration* enumeration) {
    std::free(enumeration);
}

Boolean HashtableEnumeration_hasMoreElements(HashtableEnumeration* enumeration) {
    return advance(enumeration);
}

UTILString HashtableEnumeration_nextElement(HashtableEnumeration* enumeration) {
    // Works without a preceding hasMoreElements call, and repeated calls to that skip nothing,
    // because advance leaves a pending entry alone.
    if (!advance(enumeration)) {
        std::fputs("NoSuchElementException: HashtableEnumeration\n", stdout);
        std::fflush(stdout);
        std::abort();
    }
    HashtableEntry* entry = enumeration->pending;
    // Moved on before returning, so removing the entry just handed out does not disturb the walk;
    // removing the pending one would leave it dangling.
    enumeration->pending = entry->nextEntry;
    return enumeration->yieldKeys ? entry->key : entry->value;
}

} // extern "C"
