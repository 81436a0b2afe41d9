// Starting the program's window in a widget test, as the main sequence does. GUI thread.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include "Unit1.h"

// Creates Form1 through the application object, shows it and waits until it is active; its
// widget lands in window. Call from SetUp, once the wave-out driver is installed.
inline void ShowMainWindow(QWidget*& window) {
  Application->Initialize();
  Application->CreateForm(Form1);
  ASSERT_NE(Form1, nullptr);
  window = Form1->Widget();
  Form1->Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}
