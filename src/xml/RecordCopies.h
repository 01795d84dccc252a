#pragma once
// Copies of records and record lists, and the element names of a list. Copies go through the
// object model's copy (the source written as XML and read back), which takes the source by
// non-const reference because writing may bring derived members up to date first.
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

// The element names of a record list and the factory of its children: the list's element
// `Name`, one `Child` record per child element.
#define VYK_RECORD_LIST_ELEMENTS(Name, Child)                                                      \
    static const wchar_t* ElementName() { return Name; }                                           \
    const wchar_t* GetElementName() const override { return ElementName(); }                       \
    const wchar_t* ChildElementName() const override { return Child::ElementName(); }              \
    XMLObject* CreateListElement() const override { return new Child; }
