#pragma once

#include <QWidget>

class DialogService;

// The record editor: the keys of one router record.
class TForm3 : public QWidget {
    Q_OBJECT
  public:
    explicit TForm3(DialogService& dialogs, QWidget* parent = nullptr);
    ~TForm3() override;

  private:
    DialogService& m_dialogs;
};

// The program-wide reference to the record editor (null when none exists).
extern TForm3* Form3;
