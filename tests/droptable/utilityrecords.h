/*
 * Supplies sample records and a ready database for tests that store and read records. CUItem holds
 * CUPart records both singly and in a list, so storing one item exercises nested records too. The
 * fixture derives its tables from default-constructed instances, so a field added to a constructor
 * also reaches the table definition. SetUp must have pointed the pool at the database before
 * storeItem is used, and rows() reads the result back without going through the framework.
 */
#pragma once

// Record classes and a database fixture for the tests of the utility's
// record framework: tables written by the sqlite3 tool, records stored
// through the framework, statements traced on the pooled connection.
#include "sqlitetestsupport.h"

#include "dbconnectionpool.h"
#include "hintentinheritor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

class CUPart : public CHIntentInheritor
{
public:
    CUPart()
    {
        setClassName(QStringLiteral("CUPart"));
        setString(QStringLiteral("FileName"), QString());
        setLongLong(QStringLiteral("Size"), 0);
        enablePersistence();
    }
    // clone() carries over the current field values, while newInstance() starts again from the
    // constructor's defaults.
    CHIntent *clone() const override { return new CUPart(*this); }
    CHIntent *newInstance() const override { return new CUPart(); }
};

class CUItem : public CHIntentInheritor
{
public:
    CUItem()
    {
        setClassName(QStringLiteral("CUItem"));
        setString(QStringLiteral("Name"), QString());
        setLongLong(QStringLiteral("Count"), 0);
        setDouble(QStringLiteral("Price"), 0.0);
        setBool(QStringLiteral("Active"), false);
        setStringList(QStringLiteral("Tags"), QStringList());
        const CUPart part;
        setHIntent(QStringLiteral("Main"), &part);
        setHIntentList(QStringLiteral("Parts"), HIntentList());
        enablePersistence();
    }
    CHIntent *clone() const override { return new CUItem(*this); }
    CHIntent *newInstance() const override { return new CUItem(); }
};

// Registered but not persistable.
class CUView : public CHIntentInheritor
{
public:
    CUView()
    {
        setClassName(QStringLiteral("CUView"));
        setString(QStringLiteral("Title"), QString());
    }
    CHIntent *clone() const override { return new CUView(*this); }
    CHIntent *newInstance() const override { return new CUView(); }
};

inline void registerUtilityRecords()
{
    // Function-local statics are built once per process, so calling this from every SetUp does not
    // register the classes again.
    static const CHIntentRegistrar<CUPart> part(QStringLiteral("CUPart"));
    static const CHIntentRegistrar<CUItem> item(QStringLiteral("CUItem"));
    static const CHIntentRegistrar<CUView> view(QStringLiteral("CUView"));
}

inline HSharedPtr makePart(const QString &fileName, qint64 size)
{
    HSharedPtr part(new CUPart());
    part->setString(QStringLiteral("FileName"), fileName);
    part->setLongLong(QStringLiteral("Size"), size);
    return part;
}

// A stored item with the given parts; its row id, 0 on failure.
inline int storeItem(const QString &name, qint64 count, const QStringList &partNames = {})
{
    CUItem item;
    item.setString(QStringLiteral("Name"), name);
    item.setLongLong(QStringLiteral("Count"), count);
    // The other fields follow from the arguments: storeItem("a", 3, {"xy"}) gives Price 4.5,
    // Active true, Tags "a" and "t", one part "xy" of size 2, and a Main part named "a.main".
    item.setDouble(QStringLiteral("Price"), count * 1.5);
    // A negative odd count has remainder -1 in C++ and therefore counts as inactive.
    item.setBool(QStringLiteral("Active"), count % 2 == 1);
    item.setStringList(QStringLiteral("Tags"), {name, QStringLiteral("t")});
    HIntentList parts;
    for (const QString &p : partNames)
        parts << makePart(p, p.size());
    item.setHIntentList(QStringLiteral("Parts"), parts);
    bool ok = false;
    item.getHIntent(QStringLiteral("Main"), ok)
        ->setString(QStringLiteral("FileName"), name + QStringLiteral(".main"));
    return item.insert();
}

// A database with the tables of CUItem and CUPart (written by the sqlite3
// tool), the pool pointed at it.
class UtilityDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerUtilityRecords();
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("records.pdb"));
        // Both table definitions go to the tool in one call, and it must print nothing.
        ASSERT_EQ(sqlite3Cli(m_db, createTableSql(CUItem()) + createTableSql(CUPart())), QString());
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
    }
    // Runs before m_dir is destroyed, so the pool is reset while the database file still exists.
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }

    // Starts a capture that captured() must end; the test framework allows one capture of standard
    // output at a time.
    void capture() { ::testing::internal::CaptureStdout(); }
    QString captured()
    {
        // Pushes out text still in the C library's buffer, which would otherwise be missing from
        // the capture.
        fflush(stdout);
        return QString::fromStdString(::testing::internal::GetCapturedStdout());
    }
    QStringList rows(const QString &sql) const { return cliRows(m_db, sql); }

    QTemporaryDir m_dir;
    QString m_db;
};
