/*
 * Defines three record classes that nest: the root holds an item and the item holds a leaf, each
 * also with an empty list for further records. Every constructor sets the class name, then the
 * members with their defaults, and calls enablePersistence() last. Tests call
 * registerSqlTestRecords() to register the classes under the same names that the constructors set.
 */
#pragma once

// Registered record classes for the SQLite tests: a root with every value
// type, a child holding a leaf and a list, and a leaf.
#include "hintentinheritor.h"

class CSqlLeaf : public CHIntentInheritor
{
public:
    CSqlLeaf()
    {
        setClassName(QStringLiteral("CSqlLeaf"));
        setString(QStringLiteral("Name"), QString());
        setDouble(QStringLiteral("Score"), 0.0);
        enablePersistence();
    }
    CSqlLeaf(const CSqlLeaf &) = default;
    // clone() carries the current values over, while newInstance() starts again from the
    // constructor's defaults. Both return a new object from the heap.
    CHIntent *clone() const override { return new CSqlLeaf(*this); }
    CHIntent *newInstance() const override { return new CSqlLeaf(); }
};

class CSqlItem : public CHIntentInheritor
{
public:
    CSqlItem()
    {
        setClassName(QStringLiteral("CSqlItem"));
        setString(QStringLiteral("Label"), QString());
        // Building an item builds a leaf as well. The nesting must stay free of cycles, since a
        // class that held itself, directly or through a child, would construct without end.
        const CSqlLeaf leaf;
        setHIntent(QStringLiteral("Leaf"), &leaf);
        setHIntentList(QStringLiteral("Subs"), HIntentList());
        enablePersistence();
    }
    CSqlItem(const CSqlItem &) = default;
    CHIntent *clone() const override { return new CSqlItem(*this); }
    CHIntent *newInstance() const override { return new CSqlItem(); }
};

class CSqlRoot : public CHIntentInheritor
{
public:
    CSqlRoot()
    {
        setClassName(QStringLiteral("CSqlRoot"));
        setLongLong(QStringLiteral("Count"), 0);
        setBool(QStringLiteral("Flag"), false);
        setDouble(QStringLiteral("Ratio"), 0.0);
        setString(QStringLiteral("Title"), QString());
        setStringList(QStringLiteral("Tags"), QStringList());
        setIntList(QStringLiteral("Ints"), IntList());
        setDoubleList(QStringLiteral("Doubles"), DoubleList());
        setBoolList(QStringLiteral("Bools"), BoolList());
        // "id" stands beside the framework's own "h_id", and "a_b" differs from "ab" only by the
        // underscore, so a column naming that dropped underscores would make the two collide.
        setLongLong(QStringLiteral("id"), 0);
        setString(QStringLiteral("a_b"), QString());
        setString(QStringLiteral("ab"), QString());
        const CSqlItem item;
        setHIntent(QStringLiteral("Child"), &item);
        setHIntentList(QStringLiteral("Items"), HIntentList());
        enablePersistence();
    }
    CSqlRoot(const CSqlRoot &) = default;
    CHIntent *clone() const override { return new CSqlRoot(*this); }
    CHIntent *newInstance() const override { return new CSqlRoot(); }
};

inline void registerSqlTestRecords()
{
    // Function-local statics are constructed once per process, so repeated calls register nothing
    // twice.
    static const CHIntentRegistrar<CSqlLeaf> leaf(QStringLiteral("CSqlLeaf"));
    static const CHIntentRegistrar<CSqlItem> item(QStringLiteral("CSqlItem"));
    static const CHIntentRegistrar<CSqlRoot> root(QStringLiteral("CSqlRoot"));
}
