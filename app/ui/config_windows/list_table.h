// The windows' list tables: no headers, the last column stretched, one
// whole row selected at a time, nothing edited in place.
#pragma once

#include <QHeaderView>
#include <QTableWidget>

namespace krv::app {

inline void setUpListTable(QTableWidget* table, int columns) {
  table->setColumnCount(columns);
  table->horizontalHeader()->setVisible(false);
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->setVisible(false);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

}  // namespace krv::app
