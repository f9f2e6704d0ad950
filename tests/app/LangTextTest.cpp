#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/LangText.h"
#include "app/RowWords.h"
#include "cloud/CloudSession.h"
#include "app/LogFileText.h"

namespace {

using Row = std::array<const char*, 8>;

struct Language {
    std::vector<const char*> codes;
    Row texts;
};

const Row kEnglish = {"Login failed",
                      "Tarnway not supported",
                      "Device not connected",
                      "Refresh list",
                      "Username",
                      "Password",
                      "Connect",
                      "Show not supported devices"};

const std::vector<Language> kLanguages = {
    {{"pt"},
     {"Falha no login", "O Tarnway não é compatível", "Dispositivo não ligado", "Atualizar lista",
      "Nome de utilizador", "Palavra-passe", "Ligar", "Mostrar dispositivos não suportados"}},
    {{"fi"},
     {"Kirjautuminen epäonnistui", "Tarnwayia ei tueta", "Laitetta ei ole yhdistetty",
      "Päivitä lista", "Käyttäjätunnus", "Salasana", "Kytkeä", "Näytä laitteet, joita ei tueta"}},
    {{"no", "nb"},
     {"Innlogging feilet", "Tarnway støttes ikke", "Enheten er ikke tilkoblet", "Oppdater liste",
      "Brukernavn", "Passord", "Koble", "Vis enheter som ikke støttes"}},
    {{"se"},
     {"Inloggningen misslyckades", "Tarnway stöds inte", "Enheten är inte ansluten",
      "Uppdatera listan", "Användarnamn", "Lösenord", "Ansluta", "Visa enheter som inte stöds"}},
    {{"it"},
     {"Accesso non riuscito", "Tarnway non supportato", "Dispositivo non connesso",
      "Aggiorna la lista", "Nome utente", "Parola d'ordine", "Collegare",
      "Mostra dispositivi non supportati"}},
    {{"es"},
     {"error de inicio de sesion", "Tarnway no es compatible", "Dispositivo no conectado",
      "Actualizar lista", "Nombre de usuario", "Contraseña", "Conectar",
      "Mostrar dispositivos no compatibles"}},
    {{"fr"},
     {"La connexion a échoué", "Tarnway non pris en charge", "Appareil non connecté",
      "Rafraîchir la liste", "Nom d'utilisateur", "Mot de passe", "Connecter",
      "Afficher les appareils non pris en charge"}},
    {{"de"},
     {"Fehler bei der Anmeldung", "Tarnway wird nicht unterstützt", "Gerät nicht verbunden",
      "Liste aktualisieren", "Nutzername", "Passwort", "Verbinden",
      "Nicht unterstützte Geräte anzeigen"}},
    {{"nl"},
     {"Login mislukt", "Tarnway niet ondersteund", "Apparaat is niet verbonden", "Ververs lijst",
      "Gebruikersnaam", "Wachtwoord", "Verbinden", "Niet ondersteunde apparaten tonen"}},
    // Matching is exact and with case; everything else is English.
    {{"en", "", "sv", "en-gb", "pt-br", "NB", "DE", "x", "deu"}, kEnglish},
};

TEST(LangText, EveryLanguageAndIndex) {
    for (const Language& lang : kLanguages) {
        for (const char* code : lang.codes) {
            for (int i = 1; i <= 8; ++i)
                EXPECT_EQ(langText(code, i), lang.texts[i - 1]) << code << " " << i;
            for (int i : {0, kLangTextCount + 1, -1, 1000}) EXPECT_EQ(langText(code, i), "") << code << " " << i;
        }
    }
}

TEST(LangText, LinkFailureTextsInEveryLanguage) {
    // The reasons a row gives for a failed link: translated in every language, with the
    // link's port where the English text has it, and no markup.
    for (const Language& lang : kLanguages) {
        const std::string code = lang.codes.front();
        for (int i = TextPortInUse; i <= kLangTextCount; ++i) {
            SCOPED_TRACE(code + " " + std::to_string(i));
            const std::string t = langText(code, i);
            const std::string en = langText("en", i);
            ASSERT_FALSE(t.empty());
            for (const char* arg : {"%1", "%2", "%3"})
                EXPECT_EQ(t.find(arg) != std::string::npos, en.find(arg) != std::string::npos) << arg;
            EXPECT_EQ(t.find('<'), std::string::npos);
            if (lang.texts != kEnglish) {
                EXPECT_NE(t, en);
            }
            // Every language names the same README section, which is in English.
            if (i == TextPortsBelow1024Hint) {
                EXPECT_NE(t.find("\"Ports below 1024 on Linux\""), std::string::npos);
            }
        }
    }
    EXPECT_EQ(langText("en", TextPortInUse), "port %1 in use");
    EXPECT_EQ(langText("en", TextPortNeedsPermission), "port %1 needs permission");
    EXPECT_EQ(langText("en", TextRelayUnreachable), "relay unreachable");
    EXPECT_EQ(langText("en", TextRefusedByService), "refused by the service");
    EXPECT_EQ(langText("en", TextClosedByService), "closed by the service");
}

TEST(LangText, RowWordsInEveryLanguage) {
    // What a screen reader reads for the link controls and the rows' further tooltips:
    // translated everywhere, with the placeholders the English text has, Latin-1 only.
    for (const Language& lang : kLanguages) {
        for (const char* code : lang.codes) {
            for (int i = 0; i < static_cast<int>(RowWord::Count); ++i) {
                const auto which = static_cast<RowWord>(i);
                SCOPED_TRACE(std::string(code) + " " + std::to_string(i));
                const std::string t = rowWord(code, which), en = rowWord("en", which);
                ASSERT_FALSE(t.empty());
                for (const char* mark : {"%1", "%2"})
                    EXPECT_EQ(t.find(mark) != std::string::npos,
                              en.find(mark) != std::string::npos);
                if (lang.texts != kEnglish && which != RowWord::ProgramAndProcess) {
                    EXPECT_NE(t, en);
                }
                for (size_t k = 0; k < t.size(); ++k)
                    if (static_cast<unsigned char>(t[k]) >= 0x80) {
                        EXPECT_TRUE(static_cast<unsigned char>(t[k]) == 0xC2 ||
                                    static_cast<unsigned char>(t[k]) == 0xC3);
                        ++k;
                    }
            }
        }
    }
    EXPECT_EQ(rowWord("en", RowWord::KnxLinkName), "KNX link, %1");
    EXPECT_EQ(rowWord("de", RowWord::StateOpenOn), "offen auf %1");
    EXPECT_EQ(rowWord("nb", RowWord::StateClosed), rowWord("no", RowWord::StateClosed));
    EXPECT_EQ(rowWord("en", RowWord::Count), "");
}

TEST(LangText, ProxyRefusalsNameTheProxyAndTheSchemesOnce) {
    EXPECT_EQ(loginFailedText("en", cloud::LoginFailure::ProxyAuthNeeded, "api.example.com",
                              "10.0.0.8:3128", "Digest, Basic"),
              "Login failed: the proxy 10.0.0.8:3128 asks for a user name and password (Digest, "
              "Basic). Give them in the proxy setting: http://user:password@host:port.");
    EXPECT_EQ(loginFailedText("en", cloud::LoginFailure::ProxyRefused, "api.example.com", "p:1"),
              "Login failed: the proxy p:1 does not let connections through to api.example.com. Its "
              "administrator must allow them.");
    // A host that holds a placeholder is not read again.
    EXPECT_EQ(loginFailedText("de", cloud::LoginFailure::ProxyRefused, "%2", "p:1"),
              "Fehler bei der Anmeldung: der Proxy p:1 l\xC3\xA4sst keine Verbindungen zu %2 durch. Sein "
              "Administrator muss sie erlauben.");
}

TEST(LangText, Latin1Only) {
    // Each text must be representable one character per byte on a Latin-1 code page.
    for (const Language& lang : kLanguages)
        for (int i = 1; i <= kLangTextCount; ++i) {
            const std::string t = langText(lang.codes.front(), i);
            for (size_t k = 0; k < t.size(); ++k) {
                const auto b = static_cast<unsigned char>(t[k]);
                if (b < 0x80) continue;
                ASSERT_TRUE(b == 0xC2 || b == 0xC3) << t;  // U+0080..U+00FF in UTF-8
                ++k;
            }
        }
}

// The window's message for a log file it cannot write: in each language its own words,
// the file and reason in place, and the option to use named as it is typed.
TEST(LangText, ALogFileThatCannotBeWrittenIsToldInEachLanguage) {
    const std::string detail = "C:\\x\\Pr\xc3\xbc" "fung.log: Access is denied";
    const std::string en = logFileFailedText("en", detail);
    for (const char* code : {"en", "pt", "fi", "no", "nb", "se", "it", "es", "fr", "de", "nl"}) {
        const std::string t = logFileFailedText(code, detail);
        EXPECT_NE(t.find(detail), std::string::npos) << code;
        EXPECT_EQ(t.find("%1"), std::string::npos) << code;
        EXPECT_NE(t.find("--log-file"), std::string::npos) << code;
        if (std::string(code) != "en") EXPECT_NE(t, en) << code;
    }
    EXPECT_EQ(logFileFailedText("xx", detail), en);
}

}  // namespace
