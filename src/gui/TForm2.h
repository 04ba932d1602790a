#pragma once

#include <QWidget>

class DialogService;

// The device selection window: folder tree and router list of the inventory.
class TForm2 : public QWidget {
    Q_OBJECT
  public:
    explicit TForm2(DialogService& dialogs, QWidget* parent = nullptr);
    ~TForm2() override;

  private:
    DialogService& m_dialogs;
};

// The program-wide reference to the device selection window (null when none exists).
extern TForm2* Form2;
