#pragma once
// Copies of records and record lists. Both go through the object model's copy (the
// source written as XML and read back), which takes the source by non-const reference
// because writing may bring derived members up to date first.
#include "xml/XMLObject.h"

// Copy constructor and copy assignment of a record list: a default list, then the copy.
#define VYK_RECORD_LIST_COPIES(List)                                                               \
    List(List& other) : List() { CopyFrom(other); }                                                \
    List& operator=(List& other)                                                                   \
    {                                                                                              \
        if (this != &other)                                                                        \
            CopyFrom(other);                                                                       \
        return *this;                                                                              \
    }

// Copy assignment of a record: the object model's copy, then every member value taken
// directly from the source (CopyValues, chained through the bases).
#define VYK_RECORD_COPY_ASSIGNMENT(Record)                                                         \
    Record& operator=(Record& other)                                                               \
    {                                                                                              \
        if (this != &other) {                                                                      \
            CopyFrom(other);                                                                       \
            CopyValues(other);                                                                     \
        }                                                                                          \
        return *this;                                                                              \
    }
