# Texts of the Client starter. The starter picks the Polish or the English
# identifier itself, so both languages live in both catalogues.
57345	Czy chcesz uruchomić Tarvex Klient 3.0?
57346	Do you want to start Tarvex Client 3.0?
57347	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd odczytu wartości z rejestru - kod błędu: %d.
57348	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd uruchomienia modułu exe - kod błędu: %d.
57349	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd pobrania statusu usługi - kod błędu: %d.
57350	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd instalacji usługi - kod błędu: %d.
57351	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd instalacji usługi - kod błędu: %d.\nDo wykonania tej operacji wymagane są uprawnienia administratora.
57352	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd uruchomienia usługi - kod błędu: %d.
57353	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd uruchomienia usługi - kod błędu: %d. \nDo wykonania tej operacji wymagane są uprawnienia administratora.
57354	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd deinstalacji usługi - kod błędu: %d.
57355	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd deinstalacji usługi - kod błędu: %d. \nDo wykonania tej operacji wymagane są uprawnienia administratora.
57356	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd zapisu do rejestru - kod błędu: %d.
57357	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nBłąd zapisu do rejestru - kod błędu: %d. \nDo wykonania tej operacji wymagane są uprawnienia administratora.
57358	Wystąpił błąd w czasie uruchamiania Tarvex Klient 3.0.\nKod błędu: %d.
57359	Error during starting Tarvex Client 3.0.\nCan't read registry entry - code: %d.
57360	Error during starting Tarvex Client 3.0.\nCan't start client exe file - code: %d.
57361	Error during starting Tarvex Client 3.0.\nCan't get service status - code: %d.
57362	Error during starting Tarvex Client 3.0.\nCan't install service - code: %d.
57363	Error during starting Tarvex Client 3.0.\nCan't install service - code: %d.\nYou must have administrative privileges to perform this operation.
57364	Error during starting Tarvex Client 3.0.\nCan't start service - code: %d.
57365	Error during starting Tarvex Client 3.0.\nCan't start service - code: %d.\nYou must have administrative privileges to perform this operation.
57366	Error during starting Tarvex Client 3.0.\nCan't uninstall service - code: %d.
57367	Error during starting Tarvex Client 3.0.\nCan't uninstall service - code: %d.\nYou must have administrative privileges to perform this operation.
57368	Error during starting Tarvex Client 3.0.\nCan't write to registry - code: %d.
57369	Error during starting Tarvex Client 3.0.\nCan't write to registry - code: %d.\nYou must have administrative privileges to perform this operation.
57370	Error during starting Tarvex Client 3.0.\nError code: %d.
57371	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd odczytu wartości z rejestru - kod błędu: %d.
57372	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd zatrzymania modułu exe - kod błędu: %d.
57373	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd pobrania statusu usługi - kod błędu: %d.
57374	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd deinstalacji usługi - kod błędu: %d.
57375	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd deinstalacji usługi - kod błędu: %d.\nDo wykonania tej operacji wymagane są uprawnienia administratora.
57376	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd zapisu do rejestru - kod błędu: %d.
57377	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd zapisu do rejestru - kod błędu: %d.\nDo wykonania tej operacji wymagane są uprawnienia administratora.
57378	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd usunięcia pliku konfiguracyjnego użytkownika - kod błędu: %d.
57379	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd usunięcia pliku konfiguracyjnego użytkownika - kod błędu: %d.\nDo wykonania tej operacji wymagane są uprawnienia administratora.
57380	Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nKod błędu: %d.
57381	Error during uninstalling Tarvex Client 3.0.\nCan't read registry entry - code: %d.
57382	Error during uninstalling Tarvex Client 3.0.\nCan't stop client exe file - code: %d.
57383	Error during uninstalling Tarvex Client 3.0.\nCan't get service status - code: %d.
57384	Error during uninstalling Tarvex Client 3.0.\nCan't uninstall service - code: %d.
57385	Error during uninstalling Tarvex Client 3.0.\nCan't uninstall service - code: %d.\nYou must have administrative privileges to perform this operation.
57386	Error during uninstalling Tarvex Client 3.0.\nCan't write to registry - code: %d.
57387	Error during uninstalling Tarvex Client 3.0.\nCan't write to registry - code: %d.\nYou must have administrative privileges to perform this operation.
57388	Error during uninstalling Tarvex Client 3.0.\nCan't remove user's configuration files - code: %d.
57389	Error during uninstalling Tarvex Client 3.0.\nCan't remove user's configuration files - code: %d.\nYou must have administrative privileges to perform this operation.
57390	Error during uninstalling Tarvex Client 3.0.\nError code: %d.
# Answer hint of the terminal yes/no prompt (Polish, English).
57400	 [t/n] 
57401	 [y/n] 
# What the starter says about a command line it does not take (Polish, English).
57402	Użycie: Client /install | /start | /uninstall\n  /install    pyta, potem instaluje i uruchamia usługę\n  /start      instaluje i uruchamia usługę\n  /uninstall  zatrzymuje i usuwa usługę\n
57403	Usage: Client /install | /start | /uninstall\n  /install    asks, then installs and starts the service\n  /start      installs and starts the service\n  /uninstall  stops and removes the service\n
# A run without root rights that would install or remove a service (Polish, English).
57404	Instalacja i usuwanie usług wymagają uprawnień administratora (root): uruchom "sudo ./Client %s".
57405	Installing and removing the services needs root: run "sudo ./Client %s".
