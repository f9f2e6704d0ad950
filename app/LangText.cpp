#include "app/LangText.h"

#include <array>
#include <string_view>

#include "cloud/CloudSession.h"

namespace {

using Texts = std::array<std::string_view, kLangTextCount>;

struct LangRow {
    std::string_view code;
    Texts texts;
};

constexpr Texts kEnglish = {
    "Login failed",
    "Tarnway not supported",
    "Device not connected",
    "Refresh list",
    "Username",
    "Password",
    "Connect",
    "Show not supported devices",
    "port %1 in use",
    "port %1 needs permission",
    "relay unreachable",
    "refused by the service",
    "Port %1 on this computer is in use by another program.",
    "This program is not permitted to open port %1 on this computer.",
    "The relay server cannot be reached.",
    "The service refused the link.",
    "See \"Ports below 1024 on Linux\" in the README.",
    "reconnecting, try %1",
    "The relay connection was lost; the link reconnects by itself (try %1). Last reason: %2",
    "Relay round trip: %1 ms.",
    "Slow relay path (%1 ms): KNX tools expect an answer within 1 s and may give up.",
    "the certificate of %1 is not trusted. Add its issuer to the system's certificate store, or "
    "name it in SSL_CERT_FILE.",
    "the host %1 is unknown. Check the service address and the network.",
    "nothing answers at %1, or it refused the connection. Check the network and the service "
    "address.",
    "%1 did not answer in time. Try again later.",
    "user name or password refused.",
    "the service at %1 gave no device list. Try again later.",
    "closed by the service",
    "The service closed the link.",
    "refused another user (%1)",
    "A program of another user on this computer (%1) tried to use this link and was refused; only your own programs are served.",
};

constexpr Texts kPortuguese = {
    "Falha no login",
    "O Tarnway não é compatível",
    "Dispositivo não ligado",
    "Atualizar lista",
    "Nome de utilizador",
    "Palavra-passe",
    "Ligar",
    "Mostrar dispositivos não suportados",
    "porta %1 em uso",
    "porta %1 requer permissão",
    "relay inacessível",
    "recusado pelo serviço",
    "A porta %1 deste computador está a ser usada por outro programa.",
    "Este programa não tem permissão para abrir a porta %1 neste computador.",
    "Não é possível contactar o servidor de relay.",
    "O serviço recusou a ligação.",
    "Consulte \"Ports below 1024 on Linux\" no README.",
    "a religar, tentativa %1",
    "A ligação ao relay perdeu-se; a ligação volta a ligar-se sozinha (tentativa %1). Último motivo: %2",
    "Ida e volta ao relay: %1 ms.",
    "Caminho lento até ao relay (%1 ms): as ferramentas KNX esperam resposta em 1 s e podem desistir.",
    "o certificado de %1 não é de confiança. Adicione o emissor ao repositório de certificados do "
    "sistema ou indique-o em SSL_CERT_FILE.",
    "o anfitrião %1 é desconhecido. Verifique o endereço do serviço e a rede.",
    "nada responde em %1, ou a ligação foi recusada. Verifique a rede e o endereço do serviço.",
    "%1 não respondeu a tempo. Tente novamente mais tarde.",
    "nome de utilizador ou palavra-passe recusados.",
    "o serviço em %1 não devolveu a lista de dispositivos. Tente novamente mais tarde.",
    "fechado pelo serviço",
    "O serviço fechou a ligação.",
    "recusou outro utilizador (%1)",
    "Um programa de outro utilizador deste computador (%1) tentou usar esta ligação e foi recusado; só os seus próprios programas são servidos.",
};

constexpr Texts kFinnish = {
    "Kirjautuminen epäonnistui",
    "Tarnwayia ei tueta",
    "Laitetta ei ole yhdistetty",
    "Päivitä lista",
    "Käyttäjätunnus",
    "Salasana",
    "Kytkeä",
    "Näytä laitteet, joita ei tueta",
    "portti %1 käytössä",
    "portti %1 vaatii oikeudet",
    "välityspalvelin ei vastaa",
    "palvelu hylkäsi",
    "Toinen ohjelma käyttää tämän tietokoneen porttia %1.",
    "Tällä ohjelmalla ei ole oikeutta avata porttia %1 tässä tietokoneessa.",
    "Välityspalvelimeen ei saada yhteyttä.",
    "Palvelu hylkäsi yhteyden.",
    "Katso README:n kohta \"Ports below 1024 on Linux\".",
    "yhdistetään uudelleen, yritys %1",
    "Yhteys välityspalvelimeen katkesi; linkki yhdistyy itsestään uudelleen (yritys %1). Viimeisin syy: %2",
    "Välityspalvelimen kiertoaika: %1 ms.",
    "Hidas yhteys välityspalvelimeen (%1 ms): KNX-työkalut odottavat vastausta 1 s:n sisällä ja voivat luovuttaa.",
    "palvelimen %1 varmenteeseen ei luoteta. Lisää sen myöntäjä järjestelmän varmennesäilöön tai "
    "nimeä se muuttujassa SSL_CERT_FILE.",
    "palvelinta %1 ei tunneta. Tarkista palvelun osoite ja verkko.",
    "osoitteessa %1 mikään ei vastaa, tai yhteys torjuttiin. Tarkista verkko ja palvelun osoite.",
    "%1 ei vastannut ajoissa. Yritä myöhemmin uudelleen.",
    "käyttäjätunnus tai salasana hylättiin.",
    "palvelu osoitteessa %1 ei antanut laiteluetteloa. Yritä myöhemmin uudelleen.",
    "palvelu sulki",
    "Palvelu sulki yhteyden.",
    "toinen käyttäjä torjuttu (%1)",
    "Tämän tietokoneen toisen käyttäjän ohjelma (%1) yritti käyttää tätä yhteyttä ja torjuttiin; vain omia ohjelmiasi palvellaan.",
};

constexpr Texts kNorwegian = {
    "Innlogging feilet",
    "Tarnway støttes ikke",
    "Enheten er ikke tilkoblet",
    "Oppdater liste",
    "Brukernavn",
    "Passord",
    "Koble",
    "Vis enheter som ikke støttes",
    "port %1 i bruk",
    "port %1 krever tillatelse",
    "relé utilgjengelig",
    "avvist av tjenesten",
    "Port %1 på denne datamaskinen brukes av et annet program.",
    "Dette programmet har ikke tillatelse til å åpne port %1 på denne datamaskinen.",
    "Reléserveren kan ikke nås.",
    "Tjenesten avviste koblingen.",
    "Se \"Ports below 1024 on Linux\" i README.",
    "kobler til igjen, forsøk %1",
    "Forbindelsen til reléet ble brutt; lenken kobler seg til igjen av seg selv (forsøk %1). Siste årsak: %2",
    "Tur-retur til reléet: %1 ms.",
    "Treg vei til reléet (%1 ms): KNX-verktøy venter svar innen 1 s og kan gi opp.",
    "sertifikatet til %1 er ikke klarert. Legg utstederen til i systemets sertifikatlager, eller "
    "oppgi den i SSL_CERT_FILE.",
    "verten %1 er ukjent. Kontroller tjenesteadressen og nettverket.",
    "ingenting svarer på %1, eller tilkoblingen ble avvist. Kontroller nettverket og "
    "tjenesteadressen.",
    "%1 svarte ikke i tide. Prøv igjen senere.",
    "brukernavn eller passord avvist.",
    "tjenesten på %1 ga ingen enhetsliste. Prøv igjen senere.",
    "lukket av tjenesten",
    "Tjenesten lukket koblingen.",
    "avviste en annen bruker (%1)",
    "Et program fra en annen bruker på denne datamaskinen (%1) prøvde å bruke denne forbindelsen og ble avvist; bare dine egne programmer betjenes.",
};

constexpr Texts kSwedish = {
    "Inloggningen misslyckades",
    "Tarnway stöds inte",
    "Enheten är inte ansluten",
    "Uppdatera listan",
    "Användarnamn",
    "Lösenord",
    "Ansluta",
    "Visa enheter som inte stöds",
    "port %1 används",
    "port %1 kräver behörighet",
    "relä onåbart",
    "avvisad av tjänsten",
    "Port %1 på den här datorn används av ett annat program.",
    "Det här programmet har inte behörighet att öppna port %1 på den här datorn.",
    "Reläservern kan inte nås.",
    "Tjänsten avvisade anslutningen.",
    "Se \"Ports below 1024 on Linux\" i README.",
    "återansluter, försök %1",
    "Förbindelsen till reläet bröts; länken återansluter av sig själv (försök %1). Senaste orsak: %2",
    "Tur och retur till reläet: %1 ms.",
    "Långsam väg till reläet (%1 ms): KNX-verktyg väntar på svar inom 1 s och kan ge upp.",
    "certifikatet för %1 är inte betrott. Lägg till utfärdaren i systemets certifikatarkiv, eller "
    "ange den i SSL_CERT_FILE.",
    "värden %1 är okänd. Kontrollera tjänstens adress och nätverket.",
    "ingenting svarar på %1, eller så nekades anslutningen. Kontrollera nätverket och tjänstens "
    "adress.",
    "%1 svarade inte i tid. Försök igen senare.",
    "användarnamn eller lösenord nekades.",
    "tjänsten på %1 gav ingen enhetslista. Försök igen senare.",
    "stängd av tjänsten",
    "Tjänsten stängde anslutningen.",
    "avvisade en annan användare (%1)",
    "Ett program från en annan användare på den här datorn (%1) försökte använda den här länken och avvisades; bara dina egna program betjänas.",
};

constexpr Texts kItalian = {
    "Accesso non riuscito",
    "Tarnway non supportato",
    "Dispositivo non connesso",
    "Aggiorna la lista",
    "Nome utente",
    "Parola d'ordine",
    "Collegare",
    "Mostra dispositivi non supportati",
    "porta %1 in uso",
    "porta %1 richiede permessi",
    "relay irraggiungibile",
    "rifiutato dal servizio",
    "La porta %1 di questo computer è usata da un altro programma.",
    "Questo programma non ha il permesso di aprire la porta %1 su questo computer.",
    "Il server relay non è raggiungibile.",
    "Il servizio ha rifiutato il collegamento.",
    "Vedi \"Ports below 1024 on Linux\" nel README.",
    "riconnessione, tentativo %1",
    "La connessione al relay si è interrotta; il collegamento si riconnette da solo (tentativo %1). Ultimo motivo: %2",
    "Andata e ritorno al relay: %1 ms.",
    "Percorso lento verso il relay (%1 ms): gli strumenti KNX attendono una risposta entro 1 s e possono rinunciare.",
    "il certificato di %1 non è attendibile. Aggiungere l'emittente all'archivio certificati del "
    "sistema o indicarlo in SSL_CERT_FILE.",
    "l'host %1 è sconosciuto. Controllare l'indirizzo del servizio e la rete.",
    "nessuna risposta da %1, oppure la connessione è stata rifiutata. Controllare la rete e "
    "l'indirizzo del servizio.",
    "%1 non ha risposto in tempo. Riprovare più tardi.",
    "nome utente o password rifiutati.",
    "il servizio su %1 non ha fornito l'elenco dei dispositivi. Riprovare più tardi.",
    "chiuso dal servizio",
    "Il servizio ha chiuso il collegamento.",
    "rifiutato un altro utente (%1)",
    "Un programma di un altro utente di questo computer (%1) ha tentato di usare questo collegamento ed è stato rifiutato; sono serviti solo i tuoi programmi.",
};

constexpr Texts kSpanish = {
    "error de inicio de sesion",
    "Tarnway no es compatible",
    "Dispositivo no conectado",
    "Actualizar lista",
    "Nombre de usuario",
    "Contraseña",
    "Conectar",
    "Mostrar dispositivos no compatibles",
    "puerto %1 en uso",
    "puerto %1 requiere permiso",
    "relé inaccesible",
    "rechazado por el servicio",
    "El puerto %1 de este equipo está en uso por otro programa.",
    "Este programa no tiene permiso para abrir el puerto %1 en este equipo.",
    "No se puede contactar con el servidor relé.",
    "El servicio rechazó la conexión.",
    "Consulte \"Ports below 1024 on Linux\" en el README.",
    "reconectando, intento %1",
    "Se perdió la conexión con el relay; el enlace se reconecta solo (intento %1). Último motivo: %2",
    "Ida y vuelta al relay: %1 ms.",
    "Camino lento hasta el relay (%1 ms): las herramientas KNX esperan respuesta en 1 s y pueden rendirse.",
    "el certificado de %1 no es de confianza. Añada su emisor al almacén de certificados del "
    "sistema o indíquelo en SSL_CERT_FILE.",
    "el host %1 es desconocido. Compruebe la dirección del servicio y la red.",
    "nada responde en %1, o se rechazó la conexión. Compruebe la red y la dirección del servicio.",
    "%1 no respondió a tiempo. Inténtelo de nuevo más tarde.",
    "nombre de usuario o contraseña rechazados.",
    "el servicio en %1 no devolvió la lista de dispositivos. Inténtelo de nuevo más tarde.",
    "cerrado por el servicio",
    "El servicio cerró la conexión.",
    "rechazado otro usuario (%1)",
    "Un programa de otro usuario de este equipo (%1) intentó usar este enlace y fue rechazado; solo se atienden tus propios programas.",
};

constexpr Texts kFrench = {
    "La connexion a échoué",
    "Tarnway non pris en charge",
    "Appareil non connecté",
    "Rafraîchir la liste",
    "Nom d'utilisateur",
    "Mot de passe",
    "Connecter",
    "Afficher les appareils non pris en charge",
    "port %1 occupé",
    "port %1 : autorisation requise",
    "relais injoignable",
    "refusé par le service",
    "Le port %1 de cet ordinateur est utilisé par un autre programme.",
    "Ce programme n'a pas le droit d'ouvrir le port %1 sur cet ordinateur.",
    "Le serveur relais est injoignable.",
    "Le service a refusé la liaison.",
    "Voir \"Ports below 1024 on Linux\" dans le README.",
    "reconnexion, essai %1",
    "La connexion au relais a été perdue ; le lien se reconnecte tout seul (essai %1). Dernière raison : %2",
    "Aller-retour vers le relais : %1 ms.",
    "Chemin lent vers le relais (%1 ms) : les outils KNX attendent une réponse en 1 s et peuvent abandonner.",
    "le certificat de %1 n'est pas approuvé. Ajoutez son émetteur au magasin de certificats du "
    "système ou indiquez-le dans SSL_CERT_FILE.",
    "l'hôte %1 est inconnu. Vérifiez l'adresse du service et le réseau.",
    "rien ne répond à %1, ou la connexion a été refusée. Vérifiez le réseau et l'adresse du "
    "service.",
    "%1 n'a pas répondu à temps. Réessayez plus tard.",
    "nom d'utilisateur ou mot de passe refusé.",
    "le service à %1 n'a fourni aucune liste d'appareils. Réessayez plus tard.",
    "fermé par le service",
    "Le service a fermé la liaison.",
    "autre utilisateur refusé (%1)",
    "Un programme d'un autre utilisateur de cet ordinateur (%1) a tenté d'utiliser cette liaison et a été refusé ; seuls vos propres programmes sont servis.",
};

constexpr Texts kGerman = {
    "Fehler bei der Anmeldung",
    "Tarnway wird nicht unterstützt",
    "Gerät nicht verbunden",
    "Liste aktualisieren",
    "Nutzername",
    "Passwort",
    "Verbinden",
    "Nicht unterstützte Geräte anzeigen",
    "Port %1 belegt",
    "Port %1 braucht Berechtigung",
    "Relay nicht erreichbar",
    "vom Dienst abgelehnt",
    "Port %1 dieses Computers wird von einem anderen Programm verwendet.",
    "Dieses Programm darf Port %1 auf diesem Computer nicht öffnen.",
    "Der Relay-Server ist nicht erreichbar.",
    "Der Dienst hat die Verbindung abgelehnt.",
    "Siehe \"Ports below 1024 on Linux\" in der README.",
    "verbindet neu, Versuch %1",
    "Die Verbindung zum Relay ist abgerissen; die Verbindung baut sich selbst wieder auf (Versuch %1). Letzter Grund: %2",
    "Umlaufzeit zum Relay: %1 ms.",
    "Langsamer Weg zum Relay (%1 ms): KNX-Werkzeuge erwarten eine Antwort innerhalb 1 s und können aufgeben.",
    "dem Zertifikat von %1 wird nicht vertraut. Nehmen Sie den Aussteller in den "
    "Zertifikatspeicher des Systems auf oder nennen Sie ihn in SSL_CERT_FILE.",
    "der Host %1 ist unbekannt. Prüfen Sie die Adresse des Dienstes und das Netzwerk.",
    "unter %1 antwortet nichts, oder die Verbindung wurde abgelehnt. Prüfen Sie das Netzwerk und "
    "die Adresse des Dienstes.",
    "%1 hat nicht rechtzeitig geantwortet. Versuchen Sie es später erneut.",
    "Benutzername oder Passwort abgelehnt.",
    "der Dienst unter %1 hat keine Geräteliste geliefert. Versuchen Sie es später erneut.",
    "vom Dienst geschlossen",
    "Der Dienst hat die Verbindung geschlossen.",
    "anderer Benutzer abgewiesen (%1)",
    "Ein Programm eines anderen Benutzers dieses Computers (%1) wollte diese Verbindung nutzen und wurde abgewiesen; nur Ihre eigenen Programme werden bedient.",
};

constexpr Texts kDutch = {
    "Login mislukt",
    "Tarnway niet ondersteund",
    "Apparaat is niet verbonden",
    "Ververs lijst",
    "Gebruikersnaam",
    "Wachtwoord",
    "Verbinden",
    "Niet ondersteunde apparaten tonen",
    "poort %1 in gebruik",
    "poort %1 vereist rechten",
    "relay onbereikbaar",
    "geweigerd door de dienst",
    "Poort %1 van deze computer wordt door een ander programma gebruikt.",
    "Dit programma mag poort %1 op deze computer niet openen.",
    "De relayserver is niet bereikbaar.",
    "De dienst heeft de verbinding geweigerd.",
    "Zie \"Ports below 1024 on Linux\" in de README.",
    "opnieuw verbinden, poging %1",
    "De verbinding met de relay is verbroken; de koppeling herstelt zichzelf (poging %1). Laatste reden: %2",
    "Rondreistijd naar de relay: %1 ms.",
    "Trage weg naar de relay (%1 ms): KNX-tools verwachten binnen 1 s een antwoord en kunnen opgeven.",
    "het certificaat van %1 wordt niet vertrouwd. Voeg de uitgever toe aan het certificaatarchief "
    "van het systeem of noem hem in SSL_CERT_FILE.",
    "de host %1 is onbekend. Controleer het adres van de dienst en het netwerk.",
    "niets antwoordt op %1, of de verbinding werd geweigerd. Controleer het netwerk en het adres "
    "van de dienst.",
    "%1 antwoordde niet op tijd. Probeer het later opnieuw.",
    "gebruikersnaam of wachtwoord geweigerd.",
    "de dienst op %1 gaf geen apparatenlijst. Probeer het later opnieuw.",
    "gesloten door de dienst",
    "De dienst heeft de verbinding gesloten.",
    "andere gebruiker geweigerd (%1)",
    "Een programma van een andere gebruiker van deze computer (%1) probeerde deze verbinding te gebruiken en is geweigerd; alleen uw eigen programma's worden bediend.",
};

// Swedish answers to "se", not "sv"; Norwegian to both "no" and "nb".
constexpr std::array<LangRow, 10> kRows = {{
    {"pt", kPortuguese},
    {"fi", kFinnish},
    {"no", kNorwegian},
    {"nb", kNorwegian},
    {"se", kSwedish},
    {"it", kItalian},
    {"es", kSpanish},
    {"fr", kFrench},
    {"de", kGerman},
    {"nl", kDutch},
}};

}  // namespace

std::string langText(const std::string& applang, int index) {
    if (index < 1 || index > kLangTextCount) return {};
    const Texts* texts = &kEnglish;
    for (const LangRow& row : kRows) {
        if (row.code == applang) {
            texts = &row.texts;
            break;
        }
    }
    return std::string((*texts)[static_cast<size_t>(index - 1)]);
}

std::string loginFailedText(const std::string& applang, cloud::LoginFailure kind,
                            const std::string& host) {
    int index = TextLoginNoList;
    switch (kind) {
        case cloud::LoginFailure::Refused:
            index = TextLoginRefused;
            break;
        case cloud::LoginFailure::Untrusted:
            index = TextLoginUntrusted;
            break;
        case cloud::LoginFailure::HostUnknown:
            index = TextLoginHostUnknown;
            break;
        case cloud::LoginFailure::NoAnswer:
            index = TextLoginNoAnswer;
            break;
        case cloud::LoginFailure::TimedOut:
            index = TextLoginTimedOut;
            break;
        case cloud::LoginFailure::Other:
            index = TextLoginNoList;
            break;
    }
    std::string why = langText(applang, index);
    const size_t at = why.find("%1");
    if (at != std::string::npos) why.replace(at, 2, host);
    return langText(applang, 1) + ": " + why;
}
