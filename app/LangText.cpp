#include "app/LangText.h"

#include <array>
#include <string_view>
#include <utility>

#include "cloud/CloudSession.h"

namespace {

using Texts = std::array<std::string_view, kLangTextCount>;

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
    "the proxy %2 does not answer. Check the proxy setting and the network.",
    "the proxy %2 asks for a user name and password (%3). Give them in the proxy setting: http://user:password@host:port.",
    "the proxy %2 refuses the user name or password. Check them in the proxy setting.",
    "the proxy %2 does not let connections through to %1. Its administrator must allow them.",
    "proxy does not answer",
    "proxy asks for a password",
    "proxy refuses the password",
    "proxy blocks the relay",
    "The proxy does not answer. Check the proxy setting and the network.",
    "The proxy asks for a user name and password. Give them in the proxy setting: http://user:password@host:port.",
    "The proxy refuses the user name or password. Check them in the proxy setting.",
    "The proxy does not let connections through to the relay server's port. Its administrator must allow them.",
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
    "o proxy %2 não responde. Verifique a definição do proxy e a rede.",
    "o proxy %2 pede um nome de utilizador e uma palavra-passe (%3). Indique-os na definição do proxy: http://utilizador:palavra-passe@anfitrião:porta.",
    "o proxy %2 recusa o nome de utilizador ou a palavra-passe. Verifique-os na definição do proxy.",
    "o proxy %2 não deixa passar ligações para %1. O seu administrador tem de as permitir.",
    "o proxy não responde",
    "o proxy pede uma palavra-passe",
    "o proxy recusa a palavra-passe",
    "o proxy bloqueia o relay",
    "O proxy não responde. Verifique a definição do proxy e a rede.",
    "O proxy pede um nome de utilizador e uma palavra-passe. Indique-os na definição do proxy: http://utilizador:palavra-passe@anfitrião:porta.",
    "O proxy recusa o nome de utilizador ou a palavra-passe. Verifique-os na definição do proxy.",
    "O proxy não deixa passar ligações para a porta do servidor relay. O seu administrador tem de as permitir.",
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
    "yhdistetään taas, yritys %1",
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
    "proxy-palvelin %2 ei vastaa. Tarkista proxy-asetus ja verkko.",
    "proxy-palvelin %2 pyytää käyttäjätunnusta ja salasanaa (%3). Anna ne proxy-asetuksessa: http://käyttäjä:salasana@palvelin:portti.",
    "proxy-palvelin %2 hylkää käyttäjätunnuksen tai salasanan. Tarkista ne proxy-asetuksesta.",
    "proxy-palvelin %2 ei päästä yhteyksiä kohteeseen %1. Sen ylläpitäjän on sallittava ne.",
    "proxy-palvelin ei vastaa",
    "proxy-palvelin pyytää salasanaa",
    "proxy-palvelin hylkää salasanan",
    "proxy-palvelin estää välityspalvelimen",
    "Proxy-palvelin ei vastaa. Tarkista proxy-asetus ja verkko.",
    "Proxy-palvelin pyytää käyttäjätunnusta ja salasanaa. Anna ne proxy-asetuksessa: http://käyttäjä:salasana@palvelin:portti.",
    "Proxy-palvelin hylkää käyttäjätunnuksen tai salasanan. Tarkista ne proxy-asetuksesta.",
    "Proxy-palvelin ei päästä yhteyksiä välityspalvelimen porttiin. Sen ylläpitäjän on sallittava ne.",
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
    "proxyen %2 svarer ikke. Kontroller proxy-innstillingen og nettverket.",
    "proxyen %2 ber om brukernavn og passord (%3). Oppgi dem i proxy-innstillingen: http://bruker:passord@vert:port.",
    "proxyen %2 avviser brukernavnet eller passordet. Kontroller dem i proxy-innstillingen.",
    "proxyen %2 slipper ikke tilkoblinger gjennom til %1. Administratoren må tillate dem.",
    "proxyen svarer ikke",
    "proxyen ber om passord",
    "proxyen avviser passordet",
    "proxyen blokkerer reléet",
    "Proxyen svarer ikke. Kontroller proxy-innstillingen og nettverket.",
    "Proxyen ber om brukernavn og passord. Oppgi dem i proxy-innstillingen: http://bruker:passord@vert:port.",
    "Proxyen avviser brukernavnet eller passordet. Kontroller dem i proxy-innstillingen.",
    "Proxyen slipper ikke tilkoblinger gjennom til reléserverens port. Administratoren må tillate dem.",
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
    "proxyn %2 svarar inte. Kontrollera proxyinställningen och nätverket.",
    "proxyn %2 begär användarnamn och lösenord (%3). Ange dem i proxyinställningen: http://användare:lösenord@värd:port.",
    "proxyn %2 avvisar användarnamnet eller lösenordet. Kontrollera dem i proxyinställningen.",
    "proxyn %2 släpper inte igenom anslutningar till %1. Dess administratör måste tillåta dem.",
    "proxyn svarar inte",
    "proxyn begär lösenord",
    "proxyn avvisar lösenordet",
    "proxyn blockerar reläet",
    "Proxyn svarar inte. Kontrollera proxyinställningen och nätverket.",
    "Proxyn begär användarnamn och lösenord. Ange dem i proxyinställningen: http://användare:lösenord@värd:port.",
    "Proxyn avvisar användarnamnet eller lösenordet. Kontrollera dem i proxyinställningen.",
    "Proxyn släpper inte igenom anslutningar till reläserverns port. Dess administratör måste tillåta dem.",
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
    "il proxy %2 non risponde. Controllare l'impostazione del proxy e la rete.",
    "il proxy %2 chiede nome utente e password (%3). Indicarli nell'impostazione del proxy: http://utente:password@host:porta.",
    "il proxy %2 rifiuta il nome utente o la password. Controllarli nell'impostazione del proxy.",
    "il proxy %2 non lascia passare le connessioni verso %1. Il suo amministratore deve consentirle.",
    "il proxy non risponde",
    "il proxy chiede una password",
    "il proxy rifiuta la password",
    "il proxy blocca il relay",
    "Il proxy non risponde. Controllare l'impostazione del proxy e la rete.",
    "Il proxy chiede nome utente e password. Indicarli nell'impostazione del proxy: http://utente:password@host:porta.",
    "Il proxy rifiuta il nome utente o la password. Controllarli nell'impostazione del proxy.",
    "Il proxy non lascia passare le connessioni verso la porta del server relay. Il suo amministratore deve consentirle.",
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
    "el proxy %2 no responde. Compruebe la configuración del proxy y la red.",
    "el proxy %2 pide un nombre de usuario y una contraseña (%3). Indíquelos en la configuración del proxy: http://usuario:contraseña@host:puerto.",
    "el proxy %2 rechaza el nombre de usuario o la contraseña. Compruébelos en la configuración del proxy.",
    "el proxy %2 no deja pasar conexiones hacia %1. Su administrador debe permitirlas.",
    "el proxy no responde",
    "el proxy pide una contraseña",
    "el proxy rechaza la contraseña",
    "el proxy bloquea el relé",
    "El proxy no responde. Compruebe la configuración del proxy y la red.",
    "El proxy pide un nombre de usuario y una contraseña. Indíquelos en la configuración del proxy: http://usuario:contraseña@host:puerto.",
    "El proxy rechaza el nombre de usuario o la contraseña. Compruébelos en la configuración del proxy.",
    "El proxy no deja pasar conexiones hacia el puerto del servidor relé. Su administrador debe permitirlas.",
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
    "le proxy %2 ne répond pas. Vérifiez le réglage du proxy et le réseau.",
    "le proxy %2 demande un nom d'utilisateur et un mot de passe (%3). Indiquez-les dans le réglage du proxy : http://utilisateur:motdepasse@hôte:port.",
    "le proxy %2 refuse le nom d'utilisateur ou le mot de passe. Vérifiez-les dans le réglage du proxy.",
    "le proxy %2 ne laisse pas passer les connexions vers %1. Son administrateur doit les autoriser.",
    "le proxy ne répond pas",
    "le proxy demande un mot de passe",
    "le proxy refuse le mot de passe",
    "le proxy bloque le relais",
    "Le proxy ne répond pas. Vérifiez le réglage du proxy et le réseau.",
    "Le proxy demande un nom d'utilisateur et un mot de passe. Indiquez-les dans le réglage du proxy : http://utilisateur:motdepasse@hôte:port.",
    "Le proxy refuse le nom d'utilisateur ou le mot de passe. Vérifiez-les dans le réglage du proxy.",
    "Le proxy ne laisse pas passer les connexions vers le port du serveur relais. Son administrateur doit les autoriser.",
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
    "der Proxy %2 antwortet nicht. Prüfen Sie die Proxy-Einstellung und das Netzwerk.",
    "der Proxy %2 verlangt Benutzername und Passwort (%3). Geben Sie sie in der Proxy-Einstellung an: http://benutzer:passwort@host:port.",
    "der Proxy %2 lehnt den Benutzernamen oder das Passwort ab. Prüfen Sie sie in der Proxy-Einstellung.",
    "der Proxy %2 lässt keine Verbindungen zu %1 durch. Sein Administrator muss sie erlauben.",
    "Proxy antwortet nicht",
    "Proxy verlangt ein Passwort",
    "Proxy lehnt das Passwort ab",
    "Proxy sperrt das Relay",
    "Der Proxy antwortet nicht. Prüfen Sie die Proxy-Einstellung und das Netzwerk.",
    "Der Proxy verlangt Benutzername und Passwort. Geben Sie sie in der Proxy-Einstellung an: http://benutzer:passwort@host:port.",
    "Der Proxy lehnt den Benutzernamen oder das Passwort ab. Prüfen Sie sie in der Proxy-Einstellung.",
    "Der Proxy lässt keine Verbindungen zum Port des Relay-Servers durch. Sein Administrator muss sie erlauben.",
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
    "herverbinden, poging %1",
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
    "de proxy %2 antwoordt niet. Controleer de proxy-instelling en het netwerk.",
    "de proxy %2 vraagt om een gebruikersnaam en wachtwoord (%3). Geef ze op in de proxy-instelling: http://gebruiker:wachtwoord@host:poort.",
    "de proxy %2 weigert de gebruikersnaam of het wachtwoord. Controleer ze in de proxy-instelling.",
    "de proxy %2 laat geen verbindingen door naar %1. De beheerder ervan moet ze toestaan.",
    "proxy antwoordt niet",
    "proxy vraagt om een wachtwoord",
    "proxy weigert het wachtwoord",
    "proxy blokkeert de relay",
    "De proxy antwoordt niet. Controleer de proxy-instelling en het netwerk.",
    "De proxy vraagt om een gebruikersnaam en wachtwoord. Geef ze op in de proxy-instelling: http://gebruiker:wachtwoord@host:poort.",
    "De proxy weigert de gebruikersnaam of het wachtwoord. Controleer ze in de proxy-instelling.",
    "De proxy laat geen verbindingen door naar de poort van de relayserver. De beheerder ervan moet ze toestaan.",
    "andere gebruiker geweigerd (%1)",
    "Een programma van een andere gebruiker van deze computer (%1) probeerde deze verbinding te gebruiken en is geweigerd; alleen uw eigen programma's worden bediend.",
};

constexpr std::array<const Texts*, kLanguageSlots> kByLanguage = {
    &kPortuguese, &kFinnish, &kNorwegian, &kSwedish, &kItalian,
    &kSpanish,    &kFrench,  &kGerman,    &kDutch,
};

}  // namespace

int languageSlot(const std::string& applang) {
    static constexpr std::array<std::pair<std::string_view, int>, 10> kCodes = {{
        {"pt", 0}, {"fi", 1}, {"no", 2}, {"nb", 2}, {"se", 3},
        {"it", 4}, {"es", 5}, {"fr", 6}, {"de", 7}, {"nl", 8},
    }};
    for (const auto& [code, slot] : kCodes)
        if (code == applang) return slot;
    return -1;
}

std::string langText(const std::string& applang, int index) {
    if (index < 1 || index > kLangTextCount) return {};
    const int slot = languageSlot(applang);
    const Texts& texts = slot < 0 ? kEnglish : *kByLanguage[static_cast<size_t>(slot)];
    return std::string(texts[static_cast<size_t>(index - 1)]);
}

std::string loginFailedText(const std::string& applang, cloud::LoginFailure kind,
                            const std::string& host, const std::string& proxy,
                            const std::string& schemes) {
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
        case cloud::LoginFailure::ProxyNoAnswer:
            index = TextLoginProxyNoAnswer;
            break;
        case cloud::LoginFailure::ProxyAuthNeeded:
            index = TextLoginProxyAuthNeeded;
            break;
        case cloud::LoginFailure::ProxyAuthRefused:
            index = TextLoginProxyAuthRefused;
            break;
        case cloud::LoginFailure::ProxyRefused:
            index = TextLoginProxyRefused;
            break;
    }
    std::string why = langText(applang, index);
    // One pass: a host that holds "%2" stays as it is.
    std::string out;
    for (size_t i = 0; i < why.size(); ++i) {
        if (why[i] == '%' && i + 1 < why.size() && why[i + 1] >= '1' && why[i + 1] <= '3') {
            out += why[i + 1] == '1' ? host : why[i + 1] == '2' ? proxy : schemes;
            ++i;
        } else {
            out += why[i];
        }
    }
    why = out;
    return langText(applang, 1) + ": " + why;
}
