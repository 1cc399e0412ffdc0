#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class CRestAdapter;

// The commands of kiv-rest that go through the agent's REST adapter: one
// adapter for the whole run, built on first use.
class AdapterCommands
{
public:
    using Printer = std::function<void(const QString &line)>;

    AdapterCommands(const QString &baseDir, const QString &user, bool legacy, Printer print);
    ~AdapterCommands();
    AdapterCommands(const AdapterCommands &) = delete;
    AdapterCommands &operator=(const AdapterCommands &) = delete;

    // NOT_MINE when the word is none of these commands, USAGE for bad
    // arguments, otherwise the command's result.
    static constexpr int NOT_MINE = -2;
    static constexpr int USAGE = -1;
    int run(const QStringList &words);

    static const char *usageText();

private:
    CRestAdapter &adapter(bool saving);

    QString m_baseDir;
    QString m_user;
    bool m_legacy;
    Printer m_print;
    std::unique_ptr<CRestAdapter> m_adapter;
};
