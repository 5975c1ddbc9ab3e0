# Wysyłanie e-mail/SMS: komunikaty dziennika o nieudanych wysyłkach.
57488	Błąd wysyłania e-mail/SMS
57489	Błąd wysyłania e-mail/SMS: %s
57490	Błąd wysyłania e-mail/SMS: %s (program zatrzymany)
