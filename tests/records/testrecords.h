#pragma once

// Small record classes for the record tests: the agent's own classes
// live elsewhere and are not needed to show the framework's rules.
#include "hintentinheritor.h"

#include <typeinfo>

inline bool isPlainRecord(const CHIntent &record)
{
    return typeid(record) == typeid(CHIntent);
}

// Persistent, with scalar and list defaults.
class CTestSchedule : public CHIntentInheritor
{
public:
    CTestSchedule()
    {
        setClassName(QStringLiteral("CTestSchedule"));
        setBool(QStringLiteral("Enabled"), false);
        setInt(QStringLiteral("Hour"), 2);
        setStringList(QStringLiteral("Days"), {QStringLiteral("Mon")});
        enablePersistence();
    }
    CTestSchedule(const CTestSchedule &other) = default;
    CHIntent *clone() const override { return new CTestSchedule(*this); }
    CHIntent *newInstance() const override { return new CTestSchedule(); }
};

// Persistent, holding a child record and a list of them.
class CTestSettings : public CHIntentInheritor
{
public:
    CTestSettings()
    {
        setClassName(QStringLiteral("CTestSettings"));
        setString(QStringLiteral("Mode"), QStringLiteral("ondemand"));
        CTestSchedule schedule;
        setHIntent(QStringLiteral("Schedule"), &schedule);
        setHIntentList(QStringLiteral("History"), HIntentList());
        enablePersistence();
    }
    CTestSettings(const CTestSettings &other) = default;
    CHIntent *clone() const override { return new CTestSettings(*this); }
    CHIntent *newInstance() const override { return new CTestSettings(); }
};

// Not persistent, like the namespace records.
class CTestNamespace : public CHIntentInheritor
{
public:
    CTestNamespace()
    {
        setClassName(QStringLiteral("CTestNamespace"));
        setString(QStringLiteral("Name"), QStringLiteral("ns"));
    }
    CTestNamespace(const CTestNamespace &other) = default;
    CHIntent *clone() const override { return new CTestNamespace(*this); }
    CHIntent *newInstance() const override { return new CTestNamespace(); }
};
