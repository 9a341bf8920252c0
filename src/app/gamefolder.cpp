// The window's move and removal of the game: the player's choice and confirmation, then the
// session's operation.
#include "launcher.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

// Does nothing while the session is busy or placing, or when no installed game is known. The
// dialog only supplies a path; the move itself is the session's.
void Launcher::moveGame()
{
    if (busy() || m_session->placing() || !installed())
        return;
    QFileDialog* dialog = folderDialog(
        QStringLiteral("Wybierz katalog, do którego przeniesiesz folder Boiskor z grą i Twoimi "
                       "plikami."),
        QStringLiteral("moveDialog"));
    // Replaces the general label set by folderDialog, so the button names the action that follows.
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Przenieś"));
    connect(dialog, &QFileDialog::fileSelected, this,
            [this](const QString& path) { m_session->moveGame(path); });
    dialog->open();
}

void Launcher::uninstallGame()
{
    if (busy() || m_session->placing() || !installed())
        return;
    const QString folder = QDir::toNativeSeparators(gameDir());
    // Without a list nothing tells the game's files from the player's: the whole folder goes.
    const bool wholeFolder = m_session->uninstallNeedsWholeFolder();
    // The two questions promise different things: one warns that saves and mods go too, the other
    // that they stay. The text must match the flag passed to the session below.
    const QString text =
        wholeFolder
            ? QStringLiteral("Ta instalacja nie ma listy plików, więc nie wiadomo, które pliki są "
                             "gry. Usunąć cały folder „%1” razem ze wszystkim, co w nim jest, "
                             "także z zapisami i modami?")
                  .arg(folder)
            : QStringLiteral("Usunąć grę z folderu „%1”? Pliki, których gra nie instalowała "
                             "(zapisy, mody, notatki), zostaną na miejscu.")
                  .arg(folder);
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Odinstaluj grę"), text,
                                QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("uninstallQuestion"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(wholeFolder ? QStringLiteral("Usuń cały folder")
                                                     : QStringLiteral("Odinstaluj"),
                                         QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("uninstallConfirm"));
    // Cancel is the default button, so pressing Enter at once removes nothing. As the only button
    // with the reject role, it also answers Escape.
    box->setDefaultButton(box->addButton(QStringLiteral("Anuluj"), QMessageBox::RejectRole));
    // Fires for either button, hence the comparison. wholeFolder is captured by value, so the
    // session receives exactly what the question described, even if its own answer has changed
    // while the box was open.
    connect(box, &QMessageBox::buttonClicked, this,
            [this, remove, wholeFolder](QAbstractButton* b) {
                if (b == remove)
                    m_session->uninstallGame(wholeFolder);
            });
    box->open();
}
