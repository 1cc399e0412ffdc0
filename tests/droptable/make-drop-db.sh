#!/bin/sh
# Writes a database in the record-table layout with the sqlite3 tool, as
# the deployment engine would, for the table-dropping utility:
#   CInventoryItem   rows with children in CComponent, linked through
#                    CInventoryItem_polymorphic
#   CComponent       the children, with an empty CComponent_polymorphic
#   CResult          no link table
#   CAbc             columns a, b and c beside the bookkeeping columns
#   hostile names    evil"; DROP TABLE CResult; --  (with its link table),
#                    semi;colon with columns x"y, "p q" and ok, and it's
#   make-drop-db.sh DB
set -eu
db=${1:?usage: make-drop-db.sh DB}

bookkeeping="h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT,
  attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT,
  created_at_h_STRING TEXT, update_at_h_STRING TEXT, skunumber_h_STRING TEXT"

link_table() {
    cat <<SQL
CREATE TABLE "$1_polymorphic" (h_id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_id INTEGER NOT NULL, child_id INTEGER NOT NULL, child_type TEXT NOT NULL,
  child_name TEXT NOT NULL);
CREATE INDEX "$1_index_TWO" ON "$1_polymorphic" (parent_id);
SQL
}

rm -f "$db" "$db-wal" "$db-shm"
sqlite3 -bail "$db" <<SQL
CREATE TABLE CInventoryItem ($bookkeeping, Name_h_STRING TEXT NOT NULL,
  Components_h_HINTENTLIST TEXT, Count_h_LONGLONG INTEGER);
CREATE UNIQUE INDEX CInventoryItem_index ON CInventoryItem (Name_h_STRING);
$(link_table CInventoryItem)
CREATE TABLE CComponent ($bookkeeping, FileName_h_STRING TEXT, Version_h_STRING TEXT);
$(link_table CComponent)
CREATE TABLE CResult ($bookkeeping, Status_h_STRING TEXT, Code_h_LONGLONG INTEGER);
CREATE TABLE CAbc ($bookkeeping, a TEXT, b TEXT, c TEXT);
CREATE TABLE "evil""; DROP TABLE CResult; --" ($bookkeeping, v TEXT);
$(link_table 'evil""; DROP TABLE CResult; --')
CREATE TABLE "semi;colon" (id INTEGER PRIMARY KEY, "x""y" TEXT, "p q" TEXT, ok TEXT);
CREATE TABLE "it's" (v TEXT);

INSERT INTO CInventoryItem VALUES (1, -1, '', 'c1', '', '', 'bios', 'CComponent', 2),
  (2, -1, '', 'c2', '', 'SKU-2', 'nic', 'CComponent', 1);
INSERT INTO CComponent VALUES (3, 1, 'CInventoryItem', 'c3', '', '', 'bios.rpm', '1.0'),
  (4, 1, 'CInventoryItem', 'c4', '', '', 'bios.sig', '1.0'),
  (5, 2, 'CInventoryItem', 'c5', '', '', 'nic.deb', '2.1');
INSERT INTO CInventoryItem_polymorphic (parent_id, child_id, child_type, child_name)
  VALUES (1, 3, 'CComponent', 'Components'), (1, 4, 'CComponent', 'Components'),
         (2, 5, 'CComponent', 'Components');
INSERT INTO CResult VALUES (1, -1, '', 'c', '', '', 'Success', 0),
  (2, -1, '', 'c', '', '', 'It''s "done"; DROP TABLE CAbc', 7);
INSERT INTO CAbc VALUES (1, -1, '', 'c', '', '', 'a1', 'b1', 'c1'),
  (2, -1, '', 'c', '', '', NULL, 42, 'c2'),
  (3, -1, '', 'c', '', '', 'a''3', 'b"3', 'c3');
INSERT INTO "evil""; DROP TABLE CResult; --" VALUES (1, -1, '', 'c', '', '', 'v1');
INSERT INTO "evil""; DROP TABLE CResult; --_polymorphic" (parent_id, child_id, child_type,
  child_name) VALUES (1, 1, 'CResult', 'Result');
INSERT INTO "semi;colon" VALUES (1, 'xy1', 'pq1', 'ok1'), (2, 'xy2', 'pq2', 'ok2');
INSERT INTO "it's" VALUES ('v');
SQL
