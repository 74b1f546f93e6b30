#pragma once

// Every text tray mode shows its users, in one place (the tills run in
// Croatian). Plain char arrays, free of Qt: the worker thread and the
// Qt-free text builders use them too. Names of readers come from the reader
// side, names and answers from the service.
namespace orvane::ui_text {

// --- tray icon and menu
inline constexpr char kTrayTooltip[] = "Orvane";
inline constexpr char kTrayTooltipPrefix[] = "Orvane — ";  // then the reader's icon and name
// The till's state in words, the tooltip's first line after kTrayTooltipPrefix
// (the icon tells the same by a badge, for whoever cannot tell its colours).
inline constexpr char kStateReady[] = "Spremno";
inline constexpr char kStateWaiting[] = "Skenovi čekaju slanje";
inline constexpr char kStateAttention[] = "Potrebna pažnja";
inline constexpr char kStateNoReader[] = "Nema čitača";
// After the reader's name in the tooltip, and a line of the status window,
// while the reader does not answer (it is looked for again meanwhile).
inline constexpr char kReaderNotAnswering[] = "Čitač ne odgovara";
inline constexpr char kMenuStatus[] = "📡 Status čitača";
inline constexpr char kMenuSettings[] = "⚙️ Postavke";
inline constexpr char kMenuTestScan[] = "🧪 Testiraj sken";
inline constexpr char kMenuDiagnostics[] = "🩺 Dijagnostika";
inline constexpr char kMenuQuit[] = "❌ Zatvori";

// --- notifications
inline constexpr char kWarningTitle[] = "Upozorenje";
inline constexpr char kNoReaderFound[] = "NFC čitač nije pronađen. Koristi se simulirani način rada.";
inline constexpr char kReaderDetected[] = "NFC čitač detektiran";
inline constexpr char kCardRead[] = "Kartica očitana";
inline constexpr char kTestScanTitle[] = "Test sken";
inline constexpr char kNoCard[] = "Nema kartice. Prislonite karticu na čitač.";
inline constexpr char kTestScanDone[] = "Test sken uspješan";
// The card notices: "UID: " and the UID, then the employee or the server's answer.
inline constexpr char kUidLabel[] = "UID: ";
inline constexpr char kSomeEmployee[] = "radnik";  // a result that names no employee
inline constexpr char kServerAnswerLabel[] = "Odgovor servera: ";
// The service's action codes as the scan balloon's second line says them.
inline constexpr char kActionCheckIn[] = "Dolazak";
inline constexpr char kActionCheckOut[] = "Odlazak";
inline constexpr char kUnknownAction[] = "unknown";  // a result that names no action
// A card notice's second line when the report did not reach the service now;
// a scan that was kept never reads like one that was lost.
inline constexpr char kScanKept[] = "Servis trenutno nije dostupan. Sken je spremljen i bit će poslan naknadno.";
// Kept by the running program only: the user learns that quitting now would lose it.
inline constexpr char kScanKeptInMemory[] =
    "Servis trenutno nije dostupan. Sken je spremljen do zatvaranja programa i bit će poslan naknadno.";
inline constexpr char kScanNotRecorded[] = "Sken nije zabilježen";  // the title when it was not kept
inline constexpr char kScanLost[] = "Sken nije ni poslan ni spremljen.";
inline constexpr char kScanRefused[] = "Servis je odbio sken.";

// --- status window
inline constexpr char kStatusTitle[] = "Orvane — Status";
inline constexpr char kStatusReaderLabel[] = "Čitač: ";
inline constexpr char kStatusKindLabel[] = "Tip: ";
inline constexpr char kStatusApiLabel[] = "API: ";
inline constexpr char kStatusNotSet[] = "nije podešeno";
inline constexpr char kStatusDeviceIdLabel[] = "Device ID: ";
inline constexpr char kStatusNotRegistered[] = "nije registriran";
inline constexpr char kStatusLocationLabel[] = "Lokacija: ";
inline constexpr char kStatusUnsentLabel[] = "Neposlani skenovi: ";
inline constexpr char kStatusOutboxUnavailable[] = "Spremište neposlanih skenova nije dostupno";
// A serial port refused for a lock file: "Port zaključan: <port> — datoteka <file> (vlasnik: <account>)".
inline constexpr char kStatusPortLockedLabel[] = "Port zaključan: ";
inline constexpr char kStatusLockFileLabel[] = " — datoteka ";
inline constexpr char kStatusLockOwnerLabel[] = " (vlasnik: ";
inline constexpr char kStatusProxyLabel[] = "Proxy: ";
inline constexpr char kStatusSystemProxy[] = " (sustavski)";  // after the proxy the system's settings name
inline constexpr char kStatusLogFolderLabel[] = "Zapisnik: ";  // then the folder of orvane.log
inline constexpr char kStatusPlainHttp[] = "⚠️ Veza sa servisom nije šifrirana (http)";
inline constexpr char kStatusProtocolLabel[] = "Protokol: ";  // "HTTP/2" or "HTTP/1.1" after it

// --- diagnostics bundle
inline constexpr char kDiagnosticsTitle[] = "Dijagnostika";
inline constexpr char kDiagnosticsSaved[] = "Spremljeno za podršku: ";  // then the file
inline constexpr char kDiagnosticsFailed[] = "Dijagnostiku nije moguće spremiti.";

// --- message boxes
inline constexpr char kErrorTitle[] = "Greška";
inline constexpr char kNoSystemTray[] = "System tray nije dostupan";
inline constexpr char kSettingsNotSaved[] =
    "Postavke nije moguće spremiti u datoteku. Vrijede samo do zatvaranja programa.";

// --- settings dialog
inline constexpr char kSettingsTitle[] = "Orvane — Postavke";
inline constexpr char kApiUrlLabel[] = "API URL:";
inline constexpr char kDeviceIdLabel[] = "Device ID:";
inline constexpr char kLocationLabel[] = "Lokacija:";
inline constexpr char kAutoStartBox[] = "Pokreni pri prijavi";
inline constexpr char kRegisterButton[] = "📡 Registriraj uređaj";
inline constexpr char kSaveButton[] = "💾 Spremi";
inline constexpr char kSupportedReaders[] =
    "Podržani čitači:\n"
    "🔌 USB: ACR122U, PN532, SCL3711\n"
    "🖥️ PCSC: ACS, HID, SCM, OMNIKEY\n"
    "📡 Bluetooth: ACR1255U-J1, HC-05";
inline constexpr char kEnterApiUrl[] = "Unesite API URL";
inline constexpr char kDeviceNameTitle[] = "Naziv uređaja";
inline constexpr char kDeviceNameLabel[] = "Naziv (npr. Kasa-1):";
inline constexpr char kSuccessTitle[] = "Uspjeh";
inline constexpr char kRegistered[] = "Uređaj registriran!\nDevice ID: ";  // then the new identity
inline constexpr char kRegistrationFailed[] = "Registracija nije uspjela. Provjerite API URL.";
inline constexpr char kPlainHttpTitle[] = "Upozorenje";
inline constexpr char kPlainHttpQuestion[] =
    "Veza sa servisom nije šifrirana (http). Brojevi kartica i ID uređaja putovat će mrežom nezaštićeno. "
    "Nastaviti?";
inline constexpr char kRegistering[] = "Registracija u tijeku…";  // while the service is asked
// A till that registers itself (its policy names it) and is not registered
// yet: a line of the tooltip and the status window, then the time of the next try.
inline constexpr char kRegistrationPending[] = "Registracija na čekanju — sljedeći pokušaj u ";
// The tooltip of a field the machine's policy locks.
inline constexpr char kSetByAdministrator[] = "Postavio administrator";

} // namespace orvane::ui_text
