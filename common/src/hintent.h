#pragma once

#include "dbconnectionpool.h"
#include "dbvariant.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

class CHIntent;
class CDBStatement;
class QXmlStreamReader;
class QXmlStreamWriter;
namespace Json {
class Value;
}

// Records cross every interface through this pointer.
typedef QSharedPointer<CHIntent> HSharedPtr;
typedef QList<HSharedPtr> HIntentList;
typedef QList<qint64> IntList;
typedef QList<double> DoubleList;
typedef QList<bool> BoolList;

// The dynamic record: a class name, a parent link and named, typed
// members (scalars, lists, one child record or a list of them). Members
// keep the order in which they were first declared or set.
class CHIntent
{
public:
    enum MemberKind {
        NoMember = 0,
        LongLongMember,
        BoolMember,
        DoubleMember,
        StringMember,
        StringListMember,
        IntListMember,
        DoubleListMember,
        BoolListMember,
        HIntentMember,
        HIntentListMember,
        OtherMember
    };

    // A text member read from JSON longer than kLongTextBytes, kept as its
    // UTF-8 bytes: its QString would take twice the room. Every reader
    // takes it as the QString it decodes to.
    struct Utf8Text {
        QByteArray utf8;
        // All its bytes: the QByteArray form of fromUtf8 would end at a NUL.
        QString text() const { return QString::fromUtf8(utf8.constData(), utf8.size()); }
        bool operator==(const Utf8Text &other) const
        {
            return utf8 == other.utf8 || text() == other.text();
        }
    };
    static constexpr int kLongTextBytes = 64 * 1024;

    // Values returned for a member that is absent or unreadable.
    static constexpr qint64 MISSING_INTEGER = -3276890;
    static constexpr double MISSING_DOUBLE = -65335.0;

    CHIntent();
    explicit CHIntent(const QString &className);
    CHIntent(const CHIntent &other);

    virtual CHIntent &operator=(const CHIntent &other);
    virtual ~CHIntent();
    // A new record of the same class, a deep copy of this one; the caller
    // owns it.
    virtual CHIntent *clone() const;
    // A new default-constructed record of the same class; caller owns it.
    virtual CHIntent *newInstance() const;

    // ---- SQLite side: rows of the record-table layout ----
    // Saves the record and its children as new rows; the new id, 0 on
    // failure. A top-level record (empty attachable type) gets its own
    // transaction.
    [[nodiscard]] virtual int insert(int attachableId = -1,
                                     const QString &attachableType = QString());
    // write true: saves the record (insert when it has no id yet); false:
    // reloads a saved record. The id, 0 on failure.
    [[nodiscard]] virtual int update(bool write = true);
    // Deletes the record's rows, its children's and their links.
    [[nodiscard]] virtual bool remove();

    // ---- identity ----
    void setClassName(const QString &className) { m_className = className; }
    QString className() const { return m_className; }
    void setParent(CHIntent *parent) { mp_parent = parent; }
    CHIntent *parent() const { return mp_parent; }
    bool isPersistable() const { return m_persistable; }
    void clear();

    // ---- reading members ----
    QVariant *member(const QString &name);
    const QVariant *member(const QString &name) const;
    qint64 getLongLong(const QString &name, bool &ok) const;
    qint32 getInt(const QString &name, bool &ok) const;
    bool getBool(const QString &name, bool &ok) const;
    double getDouble(const QString &name, bool &ok) const;
    QString getString(const QString &name, bool &ok) const;
    QStringList getStringList(const QString &name, bool &ok) const;
    IntList getIntList(const QString &name, bool &ok) const;
    DoubleList getDoubleList(const QString &name, bool &ok) const;
    BoolList getBoolList(const QString &name, bool &ok) const;
    HSharedPtr getHIntent(const QString &name, bool &ok) const;
    HIntentList getHIntentList(const QString &name, bool &ok) const;
    HSharedPtr getHIntentListItem(const QString &name, int index, bool &ok) const;

    // ---- writing members ----
    bool setLongLong(const QString &name, qint64 value);
    bool setInt(const QString &name, qint32 value);
    bool setBool(const QString &name, bool value);
    bool setDouble(const QString &name, double value);
    bool setString(const QString &name, const QString &value);
    bool setString(const QString &name, const char *utf8);
    bool setStringList(const QString &name, const QStringList &value);
    bool setIntList(const QString &name, const IntList &value);
    bool setDoubleList(const QString &name, const DoubleList &value);
    bool setBoolList(const QString &name, const BoolList &value);
    bool setHIntent(const QString &name, const HSharedPtr &record, bool resetBookkeeping = true);
    bool setHIntent(const QString &name, const CHIntent *record, bool resetBookkeeping = true);
    bool setHIntentList(const QString &name, const HIntentList &records,
                        bool resetBookkeeping = true);

    // ---- lists in place ----
    bool appendString(const QString &name, const QString &value);
    bool appendInt(const QString &name, qint64 value);
    bool appendDouble(const QString &name, double value);
    bool appendBool(const QString &name, bool value);
    bool appendHIntent(const QString &name, const HSharedPtr &record, bool resetBookkeeping = true);
    bool appendHIntent(const QString &name, const CHIntent *record, bool resetBookkeeping = true);
    [[nodiscard]] bool convertMemberToList(const QString &name);

    // ---- enumeration and types ----
    bool hasMember(const QString &name) const;
    QStringList memberNames() const;
    int memberType(const QString &name) const;
    MemberKind memberKind(const QString &name) const;
    // A kind as a log line names it ("text", "integer", "list", ...).
    static QString memberKindText(MemberKind kind);
    int listSize(const QString &name) const;
    QString columnName(const QString &name) const;
    [[nodiscard]] bool removeMember(const QString &name);

    // ---- query texts for the SQLite side ----
    QString orderClause(const QString &memberName, bool ascending) const;
#if defined(KIV_VARIANT_UTILITY)
    // With valueList the value is a ready list of SQL literals for
    // "column IN (...)" (see sqlValueList).
    QString buildSelectQuery(const QString &memberName, const QString &value, int offset, int count,
                             const QString &orderMemberName, bool ascending,
                             bool withAttachableColumns, bool valueList = false) const;
    // The values as SQL text literals joined by ",", quotes doubled.
    static QString sqlValueList(const QStringList &values);
#else
    QString buildSelectQuery(const QString &memberName, const QString &value, int offset, int count,
                             const QString &orderMemberName, bool ascending,
                             bool withAttachableColumns) const;
#endif

    // ---- SQLite side: lookups and the steps of the operations above ----
    // One link row of a parent's "_polymorphic" table.
    struct ChildLink {
        int childId;
        QString childType;
        QString childName;
        QString key() const;
    };
    typedef QList<ChildLink> ChildLinkSet;

    static HSharedPtr findFirst(const QString &className, bool &ok, const QString &memberName,
                                const QString &value);
    static HSharedPtr loadById(HSharedPtr record, const QString &query, bool &ok);
    [[nodiscard]] bool validateForSave() const;
    [[nodiscard]] int insertRow(const DBConnectionPtr &connection, int attachableId,
                                const QString &attachableType);
    [[nodiscard]] int syncRow(const DBConnectionPtr &connection, bool write, bool ownTransaction);
    [[nodiscard]] bool saveChildAndLink(const DBConnectionPtr &connection, const HSharedPtr &child,
                                        const QString &parentTable, int parentId,
                                        const QString &memberName);
    [[nodiscard]] bool removeFromDatabase(const DBConnectionPtr &connection, bool ownTransaction);
    ChildLinkSet loadChildLinks(const DBConnectionPtr &connection, const QString &table,
                                int parentId, const QString &memberName);
    [[nodiscard]] bool deleteStoredRecord(const DBConnectionPtr &connection, int id,
                                          const QString &table, const QString &memberName,
                                          int parentId, const QString &parentTable);
    [[nodiscard]] bool beginOrCommit(const DBConnectionPtr &connection, bool begin);
    [[nodiscard]] bool rollback(const DBConnectionPtr &connection);
    [[nodiscard]] bool executeSql(const DBConnectionPtr &connection, const QString &sql,
                                  bool rollbackOnFailure);
    HSharedPtr getHIntentByPath(const QStringList &memberNames) const;
    // An SQL identifier in double quotes, inner quotes doubled.
    static QString quoteIdentifier(const QString &name);
    // Links followed below one record when loading or removing.
    static constexpr int MAX_LINK_DEPTH = 64;

    // ---- class registry ----
    static void registerClass(const QString &className, const HSharedPtr &prototype);
    static CHIntent *createInstance(const QString &className, bool plainIfUnknown);
    static bool isRegistered(const QString &className);
    void addBookkeepingMembers();
    static bool isBookkeepingName(const QString &name);

    // ---- JSON form and the metadata documents ----
    QString toJson() const;
    static QString escapeJsonString(const QString &text);
    static void writeMetadataFile(const HSharedPtr &record, const QString &stem, bool &ok);
    static HSharedPtr readMetadataFile(const QString &stem, bool &ok);
    // The document holding only its member NAME (when present), converted
    // as readMetadataFile would.
    static HSharedPtr readMetadataMember(const QString &stem, const QString &name, bool &ok);
    [[nodiscard]] static bool removeMetadataFile(const QString &stem);
    static HSharedPtr fromJsonText(const QString &text);
    // As fromJsonText(QString::fromUtf8(bytes)), read from the bytes
    // themselves; RELEASE, when given, is called once they are no longer
    // read, before the record is built. With RELEASE the bytes are the
    // reader's to spend: the pages of a long string value may be dropped
    // (read back as zeros) once it is decoded.
    static HSharedPtr fromJsonBytes(const char *begin, const char *end,
                                    const std::function<void()> &release = {});
    static HSharedPtr fromJsonValue(const Json::Value &value,
                                    const QString &className = QStringLiteral("anonymous"));
    // The document directory, "/opt/kiv/6_7_0_0/" unless a test points it
    // elsewhere (an empty path restores the default).
    static QString metadataDirectory();
    static void setMetadataDirectory(const QString &directory);
    static QString metadataFilePath(const QString &stem);

    // ---- XML form (reader only) ----
    static HSharedPtr fromXmlFile(const QString &path);
    static HSharedPtr fromXmlStream(QXmlStreamReader &reader);
    static HSharedPtr readXmlElement(QXmlStreamReader &reader, const QString &name,
                                     CHIntent *parent, bool &error);

#if defined(KIV_VARIANT_UTILITY)
    // ---- the table-dropping utility: whole tables and columns of the
    // database the pool points at ----
    static QStringList getTableNames();
    [[nodiscard]] static bool dropTable(const QString &tableName);
    [[nodiscard]] static bool resetTableColumns(const QString &tableName,
                                                const QStringList &columns);
    // Each name with its "_polymorphic" companion; every name is tried.
    [[nodiscard]] static bool dropTables(const QStringList &tableNames);
    // "table:column,column" empties those columns, a bare "table" drops
    // it alone; stops at the first failure.
    [[nodiscard]] static bool resetColumns(const QStringList &arguments);

    // ---- unique key, member conversions and list items ----
    // Members whose columns are NOT NULL and form the class's unique index.
    QStringList uniqueMembers() const
    {
        return m_uniqueMembers;
    }
    [[nodiscard]] bool addUniqueMember(const QString &name);
    // Target type ids: 1 BOOL, 4 LONGLONG, 6 DOUBLE, 10 STRING.
    [[nodiscard]] bool convertMemberType(const QString &name, int targetType);
    [[nodiscard]] bool removeListItem(const QString &name, int index);
    QString stringListItem(const QString &name, int index, bool &ok) const;

    // ---- condition texts and member values to id queries ----
    // Throws CParserException for a condition that breaks the grammar.
    QString findIdsByCondition(const QString &condition, int offset, int count,
                               const QString &orderMemberName, bool ascending) const;
    QString buildMembersSelectQuery(const QStringList &memberNames, const QStringList &values,
                                    int offset, int count, const QString &orderMemberName,
                                    bool ascending, bool withAttachableColumns) const;
    // Rewrites "Class.member" words of the text into columns, runs it once.
    [[nodiscard]] static bool executeClassQuery(QString &sql, const HIntentList &records);
    // Named members of one or more classes as flat records, one per row.
    static HIntentList selectAcrossClasses(const QStringList &selectItems, bool &ok,
                                           const QString &condition, const QString &groupMember,
                                           const QString &orderMember, bool distinct, int offset,
                                           int count);

    // ---- removal by query, with children and links, in one transaction ----
    [[nodiscard]] bool removeQueryRows(const DBConnectionPtr &connection, const QString &idQuery);
    [[nodiscard]] static bool removeByQuery(const HSharedPtr &prototype, const QString &idQuery);
    [[nodiscard]] static bool removeAll(const QString &className);
    [[nodiscard]] static bool removeByMember(const QString &className, const QString &memberName,
                                             const QString &value);
    [[nodiscard]] static bool removeByMemberValues(const QString &className,
                                                   const QString &memberName,
                                                   const QStringList &values);
    [[nodiscard]] static bool removeByConditions(const QString &className,
                                                 const QStringList &memberNames,
                                                 const QStringList &values);
    static bool existsByMember(const QString &className, bool &ok, const QString &memberName,
                               const QString &value);

    // ---- schema: tables of record classes ----
    [[nodiscard]] static bool createTables();
    [[nodiscard]] bool createTable();
    // 0: no table; 1: a migration statement failed; 2: table current.
    [[nodiscard]] int migrateTable(const DBConnectionPtr &connection);
    QString sqlColumnType(const QString &memberName, const QVariant &value) const;
    // The member type id of a column TAG; 0 for none.
    static int typeFromName(const QString &tag);
    // Depth first: children, then this record's bookkeeping members.
    void resetBookkeepingMembers();

    // ---- XML forms and member copy ----
    QString toXml(bool plainForm) const;
    void writeTypedXml(QXmlStreamWriter &writer) const;
    void writeXml(QXmlStreamWriter &writer, const QString &elementName) const;
    void writeXmlAttributes(QXmlStreamWriter &writer) const;
    static HSharedPtr fromXmlText(const QString &text);
    // The plain form read into registered classes (or plain records).
    static HSharedPtr readXmlElement(QXmlStreamReader &reader, QString &elementName,
                                     const HSharedPtr &parent, bool &error);
    [[nodiscard]] static bool copyMembers(const HSharedPtr &source, const HSharedPtr &target,
                                          const QStringList &excluded);
    [[nodiscard]] bool copyMembersTo(const HSharedPtr &target, const QStringList &excluded) const;

    // ---- class lookups, counts and loading ----
    static HSharedPtr registeredPrototype(const QString &className);
    [[nodiscard]] static bool memberPaths(const QString &className, QStringList &paths);
    static QString qualifiedColumnName(const QString &qualifiedName);
    static void printRegisteredClasses();
    static int count(const QString &className);
    static bool queryHasRow(const QString &sql, bool &ok);
    static bool recordExists(const QString &className, bool &ok, const QStringList &memberNames,
                             const QStringList &values);
    static HIntentList loadAll(const QString &className, bool &ok, int offset, int count,
                               const QString &orderMemberName, bool ascending);
    static HIntentList loadByMember(const QString &className, bool &ok, const QString &memberName,
                                    const QString &value, int offset, int count,
                                    const QString &orderMemberName, bool ascending);
    static HIntentList loadByMembers(const QString &className, bool &ok,
                                     const QStringList &memberNames, const QStringList &values,
                                     int offset, int count, const QString &orderMemberName,
                                     bool ascending);
    static HIntentList loadByValues(const QString &className, bool &ok, const QString &memberName,
                                    const QStringList &values, int offset, int count,
                                    const QString &orderMemberName, bool ascending);
    static HIntentList loadByCondition(const QString &className, bool &ok, const QString &condition,
                                       int offset, int count, const QString &orderMemberName,
                                       bool ascending);
    static HSharedPtr loadOneByMembers(const QString &className, bool &ok,
                                       const QStringList &memberNames, const QStringList &values);
    static HSharedPtr loadOneByCondition(const QString &className, bool &ok,
                                         const QString &condition);
    static HIntentList loadList(const QString &sql, const QString &className, bool &ok);
#endif

    // Meta-type ids of the five record value types.
    static int m_hsharedptr_id;
    static int m_hintentlist_id;
    static int m_intlist_id;
    static int m_doublelist_id;
    static int m_boollist_id;
    // Class name -> prototype; created by the first registration.
    static QHash<QString, HSharedPtr> *mp_registeredClasses;

protected:
    bool m_persistable = false;
#if defined(KIV_VARIANT_UTILITY)
    QStringList m_uniqueMembers;
#endif

private:
    struct Member {
        QString name;
        QVariant value;
    };
    // Up to this many members a record has no name index.
    static constexpr size_t kScannedMembers = 16;

    static void ensureMetaTypes();
    static MemberKind kindOf(const QVariant &value);
    static int m_utf8text_id;
    // The value as readers take it: a long text as its QString (in
    // CONVERTED), anything else as it is.
    static const QVariant &readable(const QVariant &value, QVariant &converted);
    // The type id readers see: QString for a long text.
    static int readableType(const QVariant &value);
    // setString for a text given as UTF-8, kept so when it is long.
    bool setUtf8(const QString &name, QByteArray &&utf8);

    Member *findMember(const QString &name) const;
    void addMember(const QString &name, QVariant &&value);
    // Replaces a member's value keeping its place in the member order.
    void replaceValue(Member *m, QVariant &&value);
    void copyMembersFrom(const CHIntent &other);
    void releaseChildren(const QVariant &value);
    HSharedPtr makeChild(const CHIntent &record, bool resetBookkeeping);

    // Stores a record the caller has just built and holds no other link
    // to; the readers use these instead of cloning what they made.
    [[nodiscard]] bool adoptHIntent(const QString &name, const HSharedPtr &record);
    [[nodiscard]] bool adoptHIntentList(const QString &name, const HIntentList &records);
    [[nodiscard]] bool adoptAppendHIntent(const QString &name, const HSharedPtr &record);

    // State of one SQLite operation over a record tree: the (table, id)
    // pairs visited, the depth, the tables the database has, and the
    // bookkeeping values to put back when the operation rolls back.
    struct SqlWalk;
    class SqlDepth;
    [[nodiscard]] int insertRowIn(const DBConnectionPtr &connection, SqlWalk &walk,
                                  int attachableId, const QString &attachableType);
    [[nodiscard]] int syncRowIn(const DBConnectionPtr &connection, SqlWalk &walk, bool write,
                                bool ownTransaction);
    [[nodiscard]] int writeRow(const DBConnectionPtr &connection, SqlWalk &walk);
    [[nodiscard]] int readRow(const DBConnectionPtr &connection, SqlWalk &walk);
    // A load of its own; refused when a link loops, names no table or a
    // row could not be read.
    [[nodiscard]] int readRowChecked(const DBConnectionPtr &connection, bool &refused);
    [[nodiscard]] bool saveChildAndLinkIn(const DBConnectionPtr &connection, SqlWalk &walk,
                                          const HSharedPtr &child, const QString &parentTable,
                                          int parentId, const QString &memberName);
    [[nodiscard]] bool removeFromDatabaseIn(const DBConnectionPtr &connection, SqlWalk &walk,
                                            bool ownTransaction);
    [[nodiscard]] bool removeRows(const DBConnectionPtr &connection, SqlWalk &walk);
    [[nodiscard]] bool deleteStoredRecordIn(const DBConnectionPtr &connection, SqlWalk &walk,
                                            int id, const QString &table, int parentId,
                                            const QString &parentTable);
    [[nodiscard]] bool executeBound(const DBConnectionPtr &connection, const QString &sql,
                                    const QStringList &values);
    [[nodiscard]] bool bindMembers(CDBStatement *statement, bool skipHId, bool skipId);
    void setFromColumn(const QString &memberName, const QString &tag, const CDBStatement &row,
                       int column);
    void saveBookkeeping(SqlWalk &walk);
    static HSharedPtr loadByIdBound(HSharedPtr record, const QString &query,
                                    const QStringList &values, bool &ok);

    static void appendJson(QString &out, const CHIntent &record);
    struct JsonNames;
    // fromJsonBytes over plain UTF-8 up to its first NUL.
    static HSharedPtr fromUtf8Json(const char *begin, const char *end,
                                   const std::function<void()> &release);
    static HSharedPtr fromJsonValueAt(const Json::Value &value, const QString &className, int depth,
                                      JsonNames &names);
    static void setJsonMember(CHIntent &record, const QString &name, const Json::Value &item,
                              int depth, JsonNames &names);
    static HSharedPtr readXmlElementAt(QXmlStreamReader &reader, const QString &name,
                                       CHIntent *parent, bool &error, int depth);
    static void enterXmlElement(CHIntent *parent, const QString &name, const HSharedPtr &record,
                                const QString &text);

    CHIntent *mp_parent = nullptr;
    QString m_className;
    std::vector<std::unique_ptr<Member>> m_members;
    QHash<QString, Member *> m_index;
};

Q_DECLARE_METATYPE(HSharedPtr)
Q_DECLARE_METATYPE(CHIntent::Utf8Text)
